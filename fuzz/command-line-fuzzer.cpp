// The command-line parser on arbitrary arguments. The input's first byte says
// which of the environment variables the command table names are set (bit i
// for the i-th name); the rest, split at zero bytes, is the value of each set
// variable in name order, then argv with the program path first. Whatever it
// is given, the parser answers with a command, or with a text and a status
// that says where the text goes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli.h"
#include "fuzz-support.h"

namespace {

using quarnel_fuzz::require;

std::vector<std::string> split_at_zero(std::string_view text) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t end = text.find('\0');
    parts.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

quarnel::ParserInput parser_input(const std::uint8_t* data, std::size_t size) {
  quarnel::ParserInput input;
  if (size == 0) return input;
  const std::uint8_t set = data[0];
  std::vector<std::string> parts = split_at_zero({reinterpret_cast<const char*>(data + 1), size - 1});
  std::size_t next = 0;
  const auto names = quarnel::environment_names();
  for (std::size_t i = 0; i < names.size() && i < 8 && next < parts.size(); ++i) {
    if (((set >> i) & 1) != 0) input.env.emplace(std::string(names[i]), parts[next++]);
  }
  input.args.assign(parts.begin() + static_cast<std::ptrdiff_t>(next), parts.end());
  return input;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quarnel::ParserInput input = parser_input(data, size);
  const auto parsed = quarnel::parse_command_line(input);
  const auto* exit = std::get_if<quarnel::ParserExit>(&parsed);
  if (exit == nullptr) return 0;
  require(exit->status == 0 || exit->status == quarnel::kUsageErrorStatus, "the parser exits with 0 or 2");
  require((exit->status == 0) == (exit->stream == quarnel::ParserExit::Stream::kStdout),
          "help and version go to standard output, usage errors to standard error");
  require(!exit->text.empty() && exit->text.back() == '\n', "the parser's text is whole lines");
  return 0;
}
