// object-inspect: read one kernel object, check and summarise it, and print
// the summary as JSON text.
#include "commands.h"
#include "files.h"
#include "ipu_elf/inspect.h"
#include "json_text/writer.h"
#include "utf8.h"

namespace quarnel {
namespace {

[[nodiscard]] Result<ipu_elf::ObjectSummary> summarise(const Path& path) {
  auto bytes = read_file(path);
  if (!bytes) return tl::unexpected(std::move(bytes.error()).context("read " + display_path(path)));
  auto summary = ipu_elf::inspect_object(*bytes);
  if (!summary) return tl::unexpected(RunError::from(summary.error()));
  return std::move(*summary);  // the file's bytes are released here
}

}  // namespace

Result<void> run_object_inspect(const Command::ObjectInspect& command) {
  auto summary = summarise(command.object);
  if (!summary) return tl::unexpected(std::move(summary.error()));
  // Room for the line feed is reserved with the text, so it is added in place.
  json_text::Result<std::string> text = json_text::text_of(*summary, 1);
  if (!text) return tl::unexpected(RunError::from(text.error()));
  text->push_back('\n');
  return print(*text);
}

}  // namespace quarnel
