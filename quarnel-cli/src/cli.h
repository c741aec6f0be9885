// The command-line parser: the command table, help and version texts and the
// usage errors, all generated from one table of definitions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "command.h"

namespace quarnel {

// What the parser says instead of a command: help, version or a usage error.
struct ParserExit {
  int status = 0;        // 0 for help and version, 2 for usage errors
  bool to_stderr = false;
  std::string text;
};

struct ParserInput {
  std::vector<std::string> args;         // argv, the program path first
  std::optional<std::string> sdk_env;    // value of IPU_SDK_ENABLED, if set
};

std::variant<Arguments, ParserExit> parse_command_line(const ParserInput& input);

// Value checks of the system's own; a failure is the reason text.
std::variant<std::uint32_t, std::string> parse_u32(std::string_view text);
std::variant<std::pair<std::string, std::uint32_t>, std::string> parse_symbol(std::string_view text);

}  // namespace quarnel
