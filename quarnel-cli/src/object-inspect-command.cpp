// object-inspect: read one kernel object, check and summarise it, and print
// the summary as JSON text.
#include "commands.h"
#include "files.h"
#include "ipu_elf/inspect.h"
#include "json-text.h"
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
  auto text = json_text(summary->to_json());
  if (!text) return tl::unexpected(std::move(text.error()));
  return print(*text + "\n");
}

}  // namespace quarnel
