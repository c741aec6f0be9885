// The simulated IPU and its kernel driver, apart from how calls reach it: a
// register region held in a memory file that the host maps, a device thread
// that plays the hardware (it finishes autoloader starts and acknowledges HSP
// marks), the driver's answers to requests, and the log of everything seen,
// written out as the report when the device is released.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "sim-config.h"
#include "sim-protocol.h"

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
  int request(unsigned long number, unsigned long argument);
  void closed();

  // Stops the device thread and writes the report. Runs once; the destructor
  // calls it for a device still open when the process exits.
  void finish();

 private:
  int create_registers(int flags);
  std::uint32_t load(std::uint32_t offset) const;
  void store(std::uint32_t offset, std::uint32_t value);
  bool store_if(std::uint32_t offset, std::uint32_t expected, std::uint32_t value);
  void record(nlohmann::ordered_json event);

  int answer(const sim::Request& request, unsigned long argument, nlohmann::ordered_json& event);
  int answer_mailbox(unsigned long argument, nlohmann::ordered_json& event);
  int answer_attach(unsigned long argument, nlohmann::ordered_json& event);
  int answer_detach(unsigned long index, nlohmann::ordered_json& event);

  // The hardware side, run on the device thread.
  void run();
  void watch_autoloader();
  void watch_mark();

  nlohmann::ordered_json report() const;

  SimConfig config_;
  int fd_ = -1;
  std::uint32_t* registers_ = nullptr;  // the simulator's own mapping of the register memory
  std::set<void*> host_mappings_;

  struct HostBuffer {
    std::uint64_t address;
    std::uint32_t size;
  };
  std::map<std::uint32_t, HostBuffer> buffers_;  // attached host buffers by index

  mutable std::mutex mutex_;  // guards events_, buffers_, host_mappings_
  nlohmann::ordered_json events_ = nlohmann::ordered_json::array();

  // Device thread state: the last value seen in each watched register.
  std::uint32_t seen_control_ = 0;
  std::uint32_t seen_mark_ = 0;
  std::uint64_t starts_ = 0;
  std::uint64_t marks_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  bool finished_ = false;
};

}  // namespace qtest
