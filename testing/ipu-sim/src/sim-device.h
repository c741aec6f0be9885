// The simulated IPU and its kernel driver, apart from how calls reach it: a
// register region held in a memory file that the host maps, a device thread
// that plays the hardware, the driver's answers to requests, and the log of
// everything seen, written out as the report when the device is released.
//
// The device follows the host's register accesses one by one through the
// register trace (register-trace.h): it collects the bootloader stream,
// finishes autoloader starts, and at each HSP mark reads the transport the
// host registered (a tile batch or the execute sentinel; after the sentinel,
// the final mark) as the mark found it (sim-snapshot.h) before acknowledging.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "register-trace.h"
#include "sim-autoloader.h"
#include "sim-config.h"
#include "sim-protocol.h"
#include "sim-snapshot.h"
#include "sim-transport.h"

namespace qtest {

class SimDevice {
 public:
  explicit SimDevice(SimConfig config);
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  // The host's calls, each answered with 0 or the errno value to fail with.
  // open: creates the register memory; fd() is then the host's descriptor.
  int open(int flags);
  int fd() const { return fd_; }
  // map: checks the host's arguments; the caller then maps fd() itself.
  int check_map(std::size_t length, int prot, int flags, long offset);
  void mapped(void* address, std::size_t length);
  bool owns_mapping(void* address) const;
  void unmapped(void* address, std::size_t length);
  // Any other unmapping by the host: host buffers it held are gone.
  void host_memory_unmapped(void* address, std::size_t length);
  int request(unsigned long number, unsigned long argument);
  void closed();

  // Stops the device thread and writes the report. Runs once; the destructor
  // calls it for a device still open when the process exits.
  void finish();

 private:
  struct HostBuffer {
    std::uint32_t index;
    std::uint64_t address;
    std::uint32_t size;
    bool attached;
    bool mapped;  // false once the host unmapped the memory
  };

  int create_registers(int flags);
  std::uint32_t load(std::uint32_t offset) const;
  void store(std::uint32_t offset, std::uint32_t value);
  bool store_if(std::uint32_t offset, std::uint32_t expected, std::uint32_t value);
  void record(nlohmann::ordered_json event, std::uint64_t sequence);
  void record(nlohmann::ordered_json event) { record(std::move(event), trace::next_sequence()); }

  int answer(const sim::Request& request, unsigned long argument, nlohmann::ordered_json& event);
  int answer_mailbox(unsigned long argument, nlohmann::ordered_json& event);
  int answer_attach(unsigned long argument, nlohmann::ordered_json& event);
  int answer_detach(unsigned long index, nlohmann::ordered_json& event);

  // The hardware side, run on the device thread (and once more in finish).
  void run();
  void follow_host();
  void react(const trace::Access& access);
  void start_autoloader(const trace::Access& access);
  void take_mark(const trace::Access& access);
  static void mark_written(void* device, std::uint32_t value, std::uint64_t sequence);
  // Whether the mark handed the transport over.
  bool hand_over(const trace::Access& access, nlohmann::ordered_json& event);
  void hold(std::uint64_t mark);
  void arm_raise(std::uint64_t mark);
  std::vector<trace::TracedPage> traced_pages() const;
  nlohmann::ordered_json register_snapshot() const;
  void fault(std::string text);

  nlohmann::ordered_json report() const;

  SimConfig config_;
  int fd_ = -1;
  std::uint32_t* registers_ = nullptr;  // the simulator's own mapping of the register memory
  std::set<void*> host_mappings_;
  int trace_slot_ = -1;

  std::vector<HostBuffer> buffers_;  // every buffer ever attached, by index in `indices_`
  std::map<std::uint32_t, std::size_t> indices_;  // attached index -> position in buffers_

  mutable std::mutex mutex_;  // guards events_, accesses_, buffers_, indices_, host_mappings_, faults_
  std::vector<std::pair<std::uint64_t, nlohmann::ordered_json>> events_;  // by sequence
  nlohmann::ordered_json accesses_ = nlohmann::ordered_json::array();
  std::vector<std::string> faults_;

  // Device thread state.
  // One follower at a time: the thread, or finish. Also held while the
  // transport is registered or let go of, so the device never reads a
  // transport that is going away.
  std::mutex follow_mutex_;
  SimAutoloader autoloader_;
  TileReceiver receiver_;
  TransportSnapshot snapshot_;  // taken by the host's thread at each mark; see follow_mutex_ for the rest
  bool sentinel_taken_ = false;
  bool final_taken_ = false;
  std::uint64_t starts_ = 0;
  std::uint64_t marks_ = 0;
  bool raise_armed_ = false;  // the mark register is to show busy again once the host read its acknowledgement
  std::atomic<bool> stop_{false};
  std::thread thread_;
  bool finished_ = false;
};

}  // namespace qtest
