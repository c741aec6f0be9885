// The linker's driver: runs the passes of link-passes.h in order and stops at
// the first failure.
#include "ipu_elf/link.h"

#include <utility>

#include "ipu_elf/link-passes.h"

namespace ipu_elf {
namespace {

// The parsed objects borrow `objects`, which outlive the link.
Result<std::vector<object_file::File>> parse_objects(std::span<const std::vector<std::byte>> objects) {
  std::vector<object_file::File> parsed;
  parsed.reserve(objects.size());
  for (const std::vector<std::byte>& bytes : objects) {
    auto file = object_file::File::parse(bytes);
    if (!file) return tl::unexpected(ElfError::object(std::move(file.error())));
    parsed.push_back(std::move(*file));
  }
  return parsed;
}

}  // namespace

Result<LinkedImage> link(std::span<const std::vector<std::byte>> objects, const LinkOptions& options) {
  auto parsed = parse_objects(objects);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));

  auto kept = reachable_sections(*parsed, options.entry_symbol);
  if (!kept) return tl::unexpected(std::move(kept.error()));

  auto placements = place_sections(*parsed, *kept, options.image_base);
  if (!placements) return tl::unexpected(std::move(placements.error()));

  auto image = build_image(*parsed, *placements);
  if (!image) return tl::unexpected(std::move(image.error()));

  auto symbols = build_symbol_table(*parsed, *placements, options.externals);
  if (!symbols) return tl::unexpected(std::move(symbols.error()));

  // Relocations are read again rather than kept from reachability: decoding
  // a record costs less than holding it.
  auto relocated = apply_relocations(*parsed, *placements, *symbols, *image, options.image_base);
  if (!relocated) return tl::unexpected(std::move(relocated.error()));

  // Looked up only now: the entry's section may not have been placed (size 0,
  // or a kind that takes no room), unless an external supplies the name.
  const auto entry = symbols->find(options.entry_symbol);
  if (entry == symbols->end()) {
    return tl::unexpected(ElfError::link("missing entry symbol " + options.entry_symbol));
  }
  return LinkedImage{options.image_base, entry->second, std::move(*image), std::move(*symbols)};
}

}  // namespace ipu_elf
