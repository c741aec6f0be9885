// The symbol table of a link: every named definition inside a placed
// section, then the caller's externals on top.
#include <limits>
#include <utility>

#include "ipu_elf/link-passes.h"

namespace ipu_elf {
namespace {

constexpr std::uint64_t kMaxAddress = std::numeric_limits<std::uint32_t>::max();

// The final address of a symbol defined in a placed section, or nothing for a
// symbol that does not enter the table.
Result<std::optional<std::uint32_t>> defined_address(const object_file::Symbol& symbol, std::uint64_t object_index,
                                                     const Placements& placements) {
  const std::optional<std::size_t> section_index = symbol.section_index();
  if (!section_index) return std::nullopt;
  const PlacedSection* placed = placements.find(SectionKey{object_index, *section_index});
  if (placed == nullptr) return std::nullopt;
  std::uint64_t address = 0;
  if (__builtin_add_overflow(std::uint64_t{placed->address}, symbol.address(), &address) ||
      address > kMaxAddress) {
    return tl::unexpected(ElfError::link("symbol address overflow"));
  }
  return static_cast<std::uint32_t>(address);
}

}  // namespace

Result<SymbolTable> build_symbol_table(std::span<const object_file::File> objects, const Placements& placements,
                                       const std::unordered_map<std::string, std::uint32_t>& externals) {
  SymbolTable table;
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    for (const object_file::Symbol& symbol : objects[object_index].symbols()) {
      if (!symbol.is_definition()) continue;
      // A name that cannot be read counts as empty, and empty names stay out.
      auto name = symbol.name();
      if (!name || name->empty()) continue;
      auto address = defined_address(symbol, object_index, placements);
      if (!address) return tl::unexpected(std::move(address.error()));
      if (!*address) continue;
      // Local definitions clash too: the table has one namespace.
      if (!table.emplace(std::string(*name), **address).second) {
        return tl::unexpected(ElfError::link("duplicate symbol " + std::string(*name)));
      }
    }
  }
  for (const auto& [name, value] : externals) table.insert_or_assign(name, value);
  return table;
}

}  // namespace ipu_elf
