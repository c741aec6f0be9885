#include "qtest/sdk-stand-in.h"

namespace qtest::sdk {
namespace {

constexpr std::string_view kDefault = "sigpipe-default";
constexpr std::string_view kChanged = "sigpipe-changed";
constexpr char kHexDigits[] = "0123456789abcdef";

// Only lowercase digits are accepted, matching kHexDigits, so uppercase hex makes a line
// malformed.
std::optional<unsigned> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return std::nullopt;
}

std::optional<std::string> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto high = hex_value(hex[i]);
    auto low = hex_value(hex[i + 1]);
    if (!high || !low) return std::nullopt;
    // For "4a": 0x4 << 4 | 0xa gives byte 0x4a.
    bytes.push_back(static_cast<char>(*high << 4 | *low));
  }
  return bytes;
}

}  // namespace

std::string encode_tool_call(const ToolCall& call) {
  // For argv {"ab"} with the default disposition the line is "sigpipe-default 6162"; an empty
  // argument adds a lone blank.
  std::string line(call.broken_pipe_default ? kDefault : kChanged);
  for (const std::string& argument : call.argv) {
    line += ' ';
    for (unsigned char byte : argument) {
      line += kHexDigits[byte >> 4];
      line += kHexDigits[byte & 0xF];
    }
  }
  return line;
}

std::optional<ToolCall> decode_tool_call(std::string_view line) {
  size_t blank = line.find(' ');
  std::string_view disposition = line.substr(0, blank);
  if (disposition != kDefault && disposition != kChanged) return std::nullopt;
  ToolCall call;
  call.broken_pipe_default = disposition == kDefault;
  // A line with only the disposition gives an empty argv; each blank starts one more argument, so
  // a trailing blank decodes as an empty one.
  while (blank != std::string_view::npos) {
    line.remove_prefix(blank + 1);
    blank = line.find(' ');
    auto argument = decode_hex(line.substr(0, blank));
    if (!argument) return std::nullopt;
    call.argv.push_back(std::move(*argument));
  }
  return call;
}

}  // namespace qtest::sdk
