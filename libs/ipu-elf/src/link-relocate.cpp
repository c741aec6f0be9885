// The relocation pass: each relocation of a placed section is resolved to a
// value and encoded into the image with its Dedovozu relocation type.
#include <utility>

#include "ipu_elf/link-passes.h"
#include "ipu_elf/relocation.h"

namespace ipu_elf {
namespace {

ElfError value_overflow() { return ElfError::link("relocation value overflow"); }

// The address a symbol target stands for. An undefined symbol is resolved by
// name through the finished table; a defined one through its own section,
// never by name, so an external of the same name does not redirect it.
Result<std::int64_t> symbol_address(const object_file::File& object, std::uint64_t object_index,
                                    std::size_t symbol_index, const Placements& placements,
                                    const SymbolTable& symbols) {
  auto symbol = object.symbol(symbol_index);
  if (!symbol) return tl::unexpected(ElfError::object(std::move(symbol.error())));
  if (symbol->is_undefined()) {
    auto name = symbol->name();
    if (!name) return tl::unexpected(ElfError::object(std::move(name.error())));
    const auto found = symbols.find(*name);
    if (found == symbols.end()) return tl::unexpected(ElfError::link("undefined symbol " + std::string(*name)));
    return found->second;
  }
  const std::optional<std::size_t> section_index = symbol->section_index();
  if (!section_index) return tl::unexpected(ElfError::link("absolute symbol unsupported"));
  auto placed = placement(placements, object_index, *section_index);
  if (!placed) return tl::unexpected(std::move(placed.error()));
  std::int64_t address = 0;
  if (__builtin_add_overflow(std::int64_t{placed->address}, static_cast<std::int64_t>(symbol->address()),
                             &address)) {
    return tl::unexpected(value_overflow());
  }
  return address;
}

// The addresses of the symbols of one object that relocations have named so
// far, by symbol index: a symbol's name is read, checked and looked up once
// however many relocations name it. A failure ends the link, so only
// addresses are remembered.
using ResolvedSymbols = std::unordered_map<std::size_t, std::int64_t>;

// What one pass over the relocations of an object works with.
struct RelocationContext {
  const object_file::File& object;
  const Placements& placements;
  const SymbolTable& symbols;
  std::span<std::byte> image;
  std::uint32_t image_base;
  ResolvedSymbols resolved;
};

Result<std::int64_t> target_address(RelocationContext& context, std::uint64_t object_index,
                                    const object_file::RelocationTarget& target) {
  using Kind = object_file::RelocationTarget::Kind;
  switch (target.kind) {
    case Kind::kSymbol: {
      if (const auto found = context.resolved.find(target.index); found != context.resolved.end()) {
        return found->second;
      }
      auto address = symbol_address(context.object, object_index, target.index, context.placements,
                                    context.symbols);
      if (address) context.resolved.emplace(target.index, *address);
      return address;
    }
    case Kind::kSection: {
      auto placed = placement(context.placements, object_index, target.index);
      if (!placed) return tl::unexpected(std::move(placed.error()));
      return placed->address;
    }
    case Kind::kAbsolute:
      break;
  }
  return tl::unexpected(ElfError::link("unsupported relocation target Absolute"));
}

// One relocation; its failures arise in the order target, value, sign,
// location, type, then the checks of the relocation type itself.
Result<void> apply_one(RelocationContext& context, const PlacedSection& section,
                       const object_file::Relocation& relocation) {
  auto target = target_address(context, section.object_index, relocation.target);
  if (!target) return tl::unexpected(std::move(target.error()));
  std::int64_t value = 0;
  if (__builtin_add_overflow(*target, relocation.addend, &value)) return tl::unexpected(value_overflow());
  if (value < 0) return tl::unexpected(ElfError::link("negative relocation value"));
  // The offset is not held to the section's size: the field only has to lie
  // inside the image.
  std::uint64_t location = 0;
  if (__builtin_add_overflow(section.offset, relocation.offset, &location)) {
    return tl::unexpected(ElfError::link("relocation offset overflow"));
  }
  if (!relocation.elf_type) return tl::unexpected(ElfError::link("non-ELF relocation"));
  return apply_relocation(context.image, location, *relocation.elf_type,
                          static_cast<std::uint64_t>(value), context.image_base);
}

// The relocations of one placed section, as reachability kept them or read
// again from the object.
Result<void> apply_section(RelocationContext& context, const object_file::Section& section,
                           const PlacedSection& placed,
                           const std::vector<object_file::Relocation>* kept) {
  if (kept != nullptr) {
    for (const object_file::Relocation& relocation : *kept) {
      auto applied = apply_one(context, placed, relocation);
      if (!applied) return applied;
    }
    return {};
  }
  object_file::RelocationReader reader = section.relocation_reader();
  while (const std::optional<object_file::Relocation> relocation = reader.next()) {
    auto applied = apply_one(context, placed, *relocation);
    if (!applied) return applied;
  }
  return {};
}

}  // namespace

Result<void> apply_relocations(std::span<const object_file::File> objects,
                               const Placements& placements, const SymbolTable& symbols,
                               const DecodedRelocations& decoded, std::span<std::byte> image,
                               std::uint32_t image_base) {
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    RelocationContext context{objects[object_index], placements, symbols, image, image_base, {}};
    for (const object_file::Section& section : context.object.sections()) {
      // The relocations of a section that was not placed are never looked at.
      const SectionKey key{object_index, section.index()};
      const PlacedSection* placed = placements.find(key);
      if (placed == nullptr) continue;
      auto applied = apply_section(context, section, *placed, decoded.find(key));
      if (!applied) return applied;
    }
  }
  return {};
}

}  // namespace ipu_elf
