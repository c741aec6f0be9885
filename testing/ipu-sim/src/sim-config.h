// The simulated IPU's settings, read from the environment when the device
// node is opened, so each opening can be set up differently.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qtest {

struct SimConfig {
  std::string device;
  std::string report;
  std::map<std::string, int, std::less<>> refusals;  // operation text -> errno value
  std::optional<std::uint32_t> reset_word;
  std::optional<std::uint64_t> autoloader_starts;
  std::optional<std::uint64_t> mark_acks;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> registers;
  bool fast_clock = false;
  // The mark (counted from 1) whose acknowledgement waits, and how long in milliseconds.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> hold_mark;
  std::string hold_notice;  // created when the held mark arrives; empty: none
  std::optional<std::uint64_t> raise_after_mark;

  // A malformed variable is a broken test: it is reported and the process aborts.
  static SimConfig from_environment();

  // The errno value to refuse `operation` with, or 0.
  int refusal(std::string_view operation) const;
};

// The device path the simulator answers for, or null when it is off.
const char* sim_device_path();

}  // namespace qtest
