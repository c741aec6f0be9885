// The relocation pass: each relocation of a placed section is resolved to a
// value and encoded into the image with its Dedovozu relocation type.
#include <optional>
#include <utility>
#include <vector>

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
using ResolvedSymbols = std::vector<std::optional<std::int64_t>>;

// What one pass over the relocations of an object works with.
struct RelocationContext {
  const object_file::File& object;
  std::uint64_t object_index;
  const Placements& placements;
  const SymbolTable& symbols;
  std::span<std::byte> image;
  std::uint32_t image_base;
  ResolvedSymbols resolved;
};

Result<std::int64_t> known_symbol_address(RelocationContext& context, std::size_t symbol_index) {
  ResolvedSymbols& known = context.resolved;
  // Filled in on first use: most placed sections name few symbols, or none.
  if (known.empty()) known.resize(context.object.symbol_count());
  if (symbol_index < known.size() && known[symbol_index]) return *known[symbol_index];
  auto address = symbol_address(context.object, context.object_index, symbol_index, context.placements,
                                context.symbols);
  // Only an index inside the table resolves, so `known` has room for it.
  if (address) known[symbol_index] = *address;
  return address;
}

Result<std::int64_t> target_address(RelocationContext& context, const object_file::RelocationTarget& target) {
  using Kind = object_file::RelocationTarget::Kind;
  switch (target.kind) {
    case Kind::kSymbol:
      return known_symbol_address(context, target.index);
    case Kind::kSection: {
      auto placed = placement(context.placements, context.object_index, target.index);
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
  auto target = target_address(context, relocation.target);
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

// The relocations of one placed section, read again from its object.
Result<void> apply_section(RelocationContext& context, const PlacedSection& placed) {
  auto section = context.object.section(placed.section_index);
  if (!section) return tl::unexpected(ElfError::object(std::move(section.error())));
  Result<void> failure;
  section->relocation_reader().for_each([&](const object_file::Relocation& relocation) {
    failure = apply_one(context, placed, relocation);
    return failure.has_value();
  });
  return failure;
}

}  // namespace

Result<void> apply_relocations(std::span<const object_file::File> objects,
                               const Placements& placements, const SymbolTable& symbols,
                               std::span<std::byte> image, std::uint32_t image_base) {
  // Placement order is object by object, each in section header order.
  std::optional<RelocationContext> context;
  for (const PlacedSection& placed : placements.list()) {
    if (!context || context->object_index != placed.object_index) {
      context.emplace(RelocationContext{objects[placed.object_index], placed.object_index, placements,
                                        symbols, image, image_base, {}});
    }
    auto applied = apply_section(*context, placed);
    if (!applied) return applied;
  }
  return {};
}

}  // namespace ipu_elf
