/*
 * Builds a SimConfig from the environment variables named in sim_variable. Numbers are parsed with
 * strtoull in any C base, and lists are split on commas. A malformed value prints the variable and
 * its text, then aborts. An unset variable leaves its field at the default.
 */
#include "sim-config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "qtest/ipu-sim-variables.h"

namespace qtest {
namespace {

constexpr int kDefaultRefusal = EIO;

[[noreturn]] void malformed(const char* variable, std::string_view value) {
  std::fprintf(stderr, "ipu-sim: malformed %s=%.*s\n", variable, static_cast<int>(value.size()), value.data());
  std::abort();
}

// Base 0 reads "0x10" as hex, "010" as octal and "10" as decimal. The copy supplies the
// terminating NUL that a string_view lacks.
std::uint64_t parse_number(const char* variable, std::string_view text) {
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(copy.c_str(), &end, 0);
  // This rejects empty text, trailing characters such as "12ms", and values out of range, where
  // strtoull sets ERANGE.
  if (copy.empty() || *end != '\0' || errno != 0) malformed(variable, text);
  return value;
}

std::uint32_t parse_u32(const char* variable, std::string_view text) {
  const std::uint64_t value = parse_number(variable, text);
  // Narrowing would silently wrap a larger value, so anything above 32 bits is refused instead.
  if (value > 0xFFFFFFFFu) malformed(variable, text);
  return static_cast<std::uint32_t>(value);
}

// Empty text gives no parts, and "a,,b" gives "a", "", "b". A trailing separator adds nothing, so
// "a," gives only "a", because the loop stops once the text is empty.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// Entries look like "open" or "map:22". An entry without a colon refuses with EIO; otherwise the
// number after the colon is the errno value. A repeated operation keeps its last value.
void read_refusals(SimConfig& config) {
  auto text = variable(sim_variable::kRefuse);
  if (!text) return;
  for (std::string_view entry : split(*text, ',')) {
    const size_t colon = entry.find(':');
    int error = kDefaultRefusal;
    if (colon != std::string_view::npos) {
      error = static_cast<int>(parse_number(sim_variable::kRefuse, entry.substr(colon + 1)));
    }
    // With no colon, substr(0, npos) is the whole entry.
    config.refusals[std::string(entry.substr(0, colon))] = error;
  }
}

// Entries look like "0x40=7": a register byte offset, then the value to preset there. The error
// message quotes the whole list, not just the bad entry.
void read_registers(SimConfig& config) {
  auto text = variable(sim_variable::kRegisters);
  if (!text) return;
  for (std::string_view entry : split(*text, ',')) {
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos) malformed(sim_variable::kRegisters, *text);
    config.registers.emplace_back(parse_u32(sim_variable::kRegisters, entry.substr(0, equals)),
                                  parse_u32(sim_variable::kRegisters, entry.substr(equals + 1)));
  }
}

// The form is "mark:milliseconds". For example, "3:500" holds the acknowledgement of the third
// mark for half a second. The notice path is read only when a hold is set.
void read_hold(SimConfig& config) {
  auto text = variable(sim_variable::kHoldMark);
  if (!text) return;
  const size_t colon = text->find(':');
  if (colon == std::string_view::npos) malformed(sim_variable::kHoldMark, *text);
  config.hold_mark.emplace(parse_number(sim_variable::kHoldMark, text->substr(0, colon)),
                           parse_number(sim_variable::kHoldMark, text->substr(colon + 1)));
  if (auto notice = variable(sim_variable::kHoldNotice)) config.hold_notice = *notice;
}

}  // namespace

const char* sim_device_path() { return std::getenv(sim_variable::kDevice); }

SimConfig SimConfig::from_environment() {
  SimConfig config;
  if (auto device = variable(sim_variable::kDevice)) config.device = *device;
  if (auto report = variable(sim_variable::kReport)) config.report = *report;
  read_refusals(config);
  if (auto word = variable(sim_variable::kResetWord)) config.reset_word = parse_u32(sim_variable::kResetWord, *word);
  if (auto starts = variable(sim_variable::kAutoloaderStarts)) {
    config.autoloader_starts = parse_number(sim_variable::kAutoloaderStarts, *starts);
  }
  if (auto acks = variable(sim_variable::kMarkAcks)) config.mark_acks = parse_number(sim_variable::kMarkAcks, *acks);
  read_registers(config);
  // Only the exact text "1" turns the fast clock on; any other value, "true" included, turns it
  // off.
  if (auto fast = variable(sim_variable::kFastClock)) config.fast_clock = *fast == "1";
  read_hold(config);
  if (auto raise = variable(sim_variable::kRaiseMark)) {
    config.raise_after_mark = parse_number(sim_variable::kRaiseMark, *raise);
  }
  return config;
}

// Because the comparator is std::less<>, the string_view looks up the map without building a
// std::string.
int SimConfig::refusal(std::string_view operation) const {
  auto found = refusals.find(operation);
  return found == refusals.end() ? 0 : found->second;
}

}  // namespace qtest
