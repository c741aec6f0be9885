// The command line of `quarnel`: reads the process's arguments against the
// command table into one Command, or says what to print instead (help,
// version or a usage error) and with which exit status. Also the two value
// readers of the system's own that the table uses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "command.h"

namespace quarnel {

// Values of the environment variables the command table names, by name; an
// unset variable has no entry.
using Environment = std::map<std::string, std::string, std::less<>>;

struct ParserInput {
  std::vector<std::string> args;  // argv, the program path first
  Environment env;
};

// What the parser says instead of a command.
struct ParserExit {
  enum class Stream { kStdout, kStderr };
  int status = 0;  // 0 for help and version, 2 for usage errors
  Stream stream = Stream::kStdout;
  std::string text;
};

inline constexpr int kUsageErrorStatus = 2;

// The environment variables the command table falls back on.
std::vector<std::string_view> environment_names();

[[nodiscard]] std::variant<Arguments, ParserExit> parse_command_line(const ParserInput& input);

// "0x" and hexadecimal digits, or decimal digits; an optional leading "+".
// A failure is the reason shown in the usage error.
[[nodiscard]] tl::expected<std::uint32_t, std::string> parse_u32(std::string_view text);

// NAME=VALUE, the value read by parse_u32; the name is kept unchanged.
[[nodiscard]] tl::expected<std::pair<std::string, std::uint32_t>, std::string> parse_symbol(std::string_view text);

}  // namespace quarnel
