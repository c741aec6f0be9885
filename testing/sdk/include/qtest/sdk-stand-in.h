// How tests steer the stand-in SDK tools (tilecc, tile-objdump): the
// environment variables the tools read, and the record a tool appends for
// each call so tests can check the exact argument vector it received and the
// broken-pipe handling it started with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qtest::sdk {

// TILE_SDK_RECORD=<file>: append one record line per call.
inline constexpr const char* kRecordVariable = "TILE_SDK_RECORD";
// TILE_SDK_FAULT=<tool>=<action>[,<tool>=<action>...]
//   tool:   tilecc | extract | metadata
//   action: exit:<status>      end with this status before doing anything
//           signal:<number>    be killed by this signal before doing anything
//           machine:<number>   (extract) write the object with this ELF machine
//           truncate:<bytes>   (extract) write only the first bytes of the object
// Numbers are decimal or 0x-prefixed hexadecimal.
inline constexpr const char* kFaultVariable = "TILE_SDK_FAULT";

struct ToolCall {
  std::vector<std::string> argv;  // argv[0] included, as the tool received it
  bool broken_pipe_default = false;  // SIGPIPE had its default handling at start
};

// One record line, without its line feed: the disposition, then every
// argument hex-encoded, separated by single blanks (binary-safe).
std::string encode_tool_call(const ToolCall& call);
// One line without its line feed; nullopt when it is not a record line.
std::optional<ToolCall> decode_tool_call(std::string_view line);

}  // namespace qtest::sdk
