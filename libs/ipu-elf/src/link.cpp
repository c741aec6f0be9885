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

// How many relocation entries reachability keeps for the relocation pass:
// one per 8 bytes of input, the size of the smallest REL record, so the kept
// entries take a small multiple of the input's size however the relocation
// sections overlap. The relocation pass reads any others again.
constexpr std::size_t kSmallestStoredRelocation = 8;

std::size_t relocation_budget(std::span<const std::vector<std::byte>> objects) {
  std::size_t bytes = 0;
  for (const std::vector<std::byte>& object : objects) bytes += object.size();
  return bytes / kSmallestStoredRelocation;
}

}  // namespace

Result<LinkedImage> link(std::span<const std::vector<std::byte>> objects, const LinkOptions& options) {
  auto parsed = parse_objects(objects);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));

  auto reachable = reachable_sections(*parsed, options.entry_symbol, relocation_budget(objects));
  if (!reachable) return tl::unexpected(std::move(reachable.error()));

  auto placements = place_sections(*parsed, reachable->kept, options.image_base);
  if (!placements) return tl::unexpected(std::move(placements.error()));

  auto image = build_image(*parsed, *placements);
  if (!image) return tl::unexpected(std::move(image.error()));

  auto symbols = build_symbol_table(*parsed, *placements, options.externals);
  if (!symbols) return tl::unexpected(std::move(symbols.error()));

  auto relocated = apply_relocations(*parsed, *placements, *symbols, reachable->relocations, *image,
                                     options.image_base);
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
