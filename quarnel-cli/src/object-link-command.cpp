#include "commands.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "ipu_elf/link.h"
#include "utf8.h"

namespace quarnel {
namespace {

// Every object, whole, in command-line order; the first unreadable one stops the run.
Result<std::vector<std::vector<std::byte>>> read_objects(const std::vector<Path>& paths) {
  std::vector<std::vector<std::byte>> objects;
  objects.reserve(paths.size());
  for (const Path& path : paths) {
    auto bytes = read_file(path);
    if (!bytes) return tl::unexpected(std::move(bytes.error()).context("read " + display_path(path)));
    objects.push_back(std::move(*bytes));
  }
  return objects;
}

// Filled in command-line order, so the last value given for a name wins.
ipu_elf::LinkOptions link_options(const Command::ObjectLink& command) {
  ipu_elf::LinkOptions options;
  options.image_base = command.base;
  options.entry_symbol = command.entry;
  for (const auto& [name, value] : command.symbol) options.externals.insert_or_assign(name, value);
  return options;
}

std::string summary_line(const ipu_elf::LinkedImage& image) {
  char line[128];
  std::snprintf(line, sizeof line, "base=0x%x entry=0x%x bytes=%zu symbols=%zu\n", image.base, image.entry,
                image.bytes.size(), image.symbols.size());
  return line;
}

}  // namespace

Result<void> run_object_link(const Command::ObjectLink& command) {
  auto objects = read_objects(command.objects);
  if (!objects) return tl::unexpected(std::move(objects.error()));

  // The output file is touched only once the link has succeeded, so a failed
  // link leaves an existing image as it was.
  auto image = ipu_elf::link(*objects, link_options(command));
  if (!image) return tl::unexpected(RunError::from(image.error()));

  auto written = write_file(command.output, image->bytes);
  if (!written) return written;
  return print(summary_line(*image));
}

}  // namespace quarnel
