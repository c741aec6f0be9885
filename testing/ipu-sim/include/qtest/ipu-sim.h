// Driving the simulated IPU from tests. The simulator is a shared library
// that stands in for the IPU kernel driver and the device behind one device
// node path: preloaded into the real `quarnel` (LD_PRELOAD) or linked into a
// test executable, it is set up through environment variables and writes a
// JSON report of what the device saw when the node is closed (or at exit).
//
// The device follows every host access to the register pages it cares about
// one by one (it traps them; see src/register-trace.h), so it sees each word
// streamed into the autoloader's data port, and at each HSP mark it takes the
// transport the host registered as the mark found it: tile batches, the
// execute sentinel, then the final mark. x86-64 Linux only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qtest/ipu-sim-variables.h"
#include "qtest/temp-dir.h"

// Non-zero while the calling thread is inside one of the simulator's
// intercepted calls (open, close, ioctl, mmap, munmap) or its report at exit:
// what is allocated then is the simulated driver's, not the host's. Defined by
// the simulator library.
extern "C" int qtest_ipu_sim_busy();
// For measuring the host apart from the simulated device's costs, CPU time
// in nanoseconds: what the host's trapped register accesses have cost the
// accessing threads in the simulator's handlers, in this process; and what
// the calling thread's sleeps (nanosleep) have cost it.
extern "C" std::uint64_t qtest_ipu_sim_trap_cpu_ns();
extern "C" std::uint64_t qtest_ipu_sim_sleep_cpu_ns();

namespace qtest {

struct SimOptions {
  std::vector<std::string> refuse = {};  // "attach IPU" or "attach IPU:16"
  std::optional<std::uint32_t> reset_word = {};
  std::optional<std::uint64_t> autoloader_starts = {};
  std::optional<std::uint64_t> mark_acks = {};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> registers = {};  // offset, value
  std::optional<int> sigmask_errno = {};
  bool fast_clock = false;  // withheld answers make the host's timeouts pass at once
  // The mark (counted from 1) acknowledged only after `milliseconds`; as that
  // mark arrives the simulator creates `notice` (when not empty), holding the
  // process id of the host in decimal.
  struct Hold {
    std::uint64_t mark;
    std::uint64_t milliseconds;
    std::string notice;
  };
  std::optional<Hold> hold_mark = {};
  // The mark (counted from 1) after whose acknowledgement, once the host has
  // read it, the device shows the mark register busy again for good.
  std::optional<std::uint64_t> raise_after_mark = {};
};

// Every simulator variable for `options`: a value, or nullopt for "remove",
// so an inherited setting never leaks in. Fits ProcessOptions::env.
std::map<std::string, std::optional<std::string>> sim_environment(const std::string& device,
                                                                  const std::string& report,
                                                                  const SimOptions& options);

// sim_environment plus what preloads the simulator library at `library` into
// a child process (LD_PRELOAD; under AddressSanitizer its runtime is then
// not first in the library list, which it must be told to accept).
std::map<std::string, std::optional<std::string>> preloaded_sim_environment(const std::string& library,
                                                                            const std::string& device,
                                                                            const std::string& report,
                                                                            const SimOptions& options);

// What the device saw, read back from a report file. The report is a JSON object:
//   "device": the node path;
//   "events": in the order they happened, each an object with "event" and its fields:
//     "open" {flags}, "map" {length, prot, flags, offset}, "unmap" {length}, "close";
//     "request" {operation, result (0 or the errno value refused with), and by
//       request: argument (integer requests), value (set secondary IPU ID),
//       sent and received (five words each, mailbox), index, size, address
//       (attach host buffer), index (detach host buffer)};
//     "unmap host buffer" {index, attached}: the host unmapped memory it had
//       registered as a host buffer (attached: not detached before);
//     "autoloader start" {control, setup, completed}: a write that set the busy bit;
//     "mark" {value, acknowledged, handover, [batch, tiles,] ccsr, exchange
//       blocks, device ns}: a write of non-zero low 16 bits to 0x302C.
//       handover is what the mark handed over: "batch" (with the batch number
//       from 0 and the physical tile of each slot), "execute sentinel" (the
//       transport all 0xFF), "final" (the first mark after the sentinel),
//       "unreadable" (see faults) or "none" (no transport registered, or
//       after the final mark). ccsr and the sixteen exchange-block control
//       words are the registers as the mark found them; device ns is how
//       long the device took before acknowledging;
//   "accesses": in order, every host access to the traced register pages
//     (CCSR and the autoloader, reads included; the HSP registers and the
//     exchange blocks, writes only, or for the HSP registers reads too when
//     raise_after_mark is set), each {access ("read" or "write"), offset
//     ("0x2000"), value}; the autoloader data port's words are in "bootloader";
//   "bootloader": null, or {image: the words streamed into the data port since
//     the last control write that did not start the autoloader, as lower-case
//     hexadecimal bytes; drains: the number of words streamed at each read of
//     the control register before the next start};
//   "tiles": by physical tile in decimal, what each tile received:
//     {batch, slot, frames, sha256 (of the frames' 992-byte payloads in order)};
//   "faults": texts of everything the device found out of place in what it
//     was handed (the transport layout, a host write to the transport between
//     a mark and its acknowledgement, lost register accesses);
//   "registers": every non-zero register when the device was released, keyed
//     by its offset in lower-case hexadecimal ("0x2000").
class SimReport {
 public:
  // Fails the calling test when the file is missing or not JSON.
  static SimReport load(const std::string& path);

  const nlohmann::json& json() const { return json_; }
  // The "event" of every event in order: "open", "map", "request", "mark", ...
  std::vector<std::string> events() const;
  // The operation text of every driver request in order, refused ones included.
  std::vector<std::string> requests() const;
  // The request events themselves.
  std::vector<nlohmann::json> request_events() const;
  // The value of every HSP mark the device saw.
  std::vector<std::uint32_t> marks() const;
  // A register's value when the device was released.
  std::uint32_t register_value(std::uint32_t offset) const;
  // The "mark" events.
  std::vector<nlohmann::json> mark_events() const;
  // Every host write to a traced register, in order, as (offset, value).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes() const;
  // The streamed bootloader image (empty when none was streamed).
  std::vector<std::byte> bootloader_image() const;

 private:
  explicit SimReport(nlohmann::json json) : json_(std::move(json)) {}
  nlohmann::json json_;
};

// What the report's "sha256" of a tile is for a tile whose image is `image`:
// the device keeps every frame's whole payload, so the image padded with
// zeros to a multiple of 992 bytes.
std::string received_digest(std::span<const std::byte> image);

// The simulated IPU for code running in this test process (the test
// executable links the simulator): sets the variables on construction and
// removes them on destruction. The node path lies in a fresh directory and
// does not exist on disk; only the simulator knows it.
class ScopedSim {
 public:
  explicit ScopedSim(const SimOptions& options = {});
  ~ScopedSim();
  ScopedSim(const ScopedSim&) = delete;
  ScopedSim& operator=(const ScopedSim&) = delete;

  const std::string& device() const { return device_; }
  const std::string& report_path() const { return report_; }
  // The report of the last release of the device.
  SimReport report() const { return SimReport::load(report_); }

 private:
  TempDir dir_;
  std::string device_;
  std::string report_;
};

}  // namespace qtest
