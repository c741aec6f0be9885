#include "cli.h"

namespace quarnel {

std::variant<Arguments, ParserExit> parse_command_line(const ParserInput&) {
  return ParserExit{2, true, "error: the command line parser is not available yet\n"};
}

std::variant<std::uint32_t, std::string> parse_u32(std::string_view) { return std::string("not available yet"); }

std::variant<std::pair<std::string, std::uint32_t>, std::string> parse_symbol(std::string_view) {
  return std::string("not available yet");
}

}  // namespace quarnel
