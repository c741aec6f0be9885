// Section garbage collection: only what the entry symbol's section reaches
// through relocations, directly or by name, is kept.
#include <utility>

#include "ipu_elf/link-passes.h"

namespace ipu_elf {
namespace {

// Non-local definitions by name. The names view the objects' own bytes,
// which outlive the link.
using Definitions = std::unordered_map<std::string_view, SectionKey>;

Result<Definitions> collect_definitions(std::span<const object_file::File> objects) {
  Definitions definitions;
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    for (const object_file::Symbol& symbol : objects[object_index].symbols()) {
      if (!symbol.is_definition() || symbol.is_local()) continue;
      auto name = symbol.name();
      const std::optional<std::size_t> section_index = symbol.section_index();
      if (!name || !section_index) continue;
      // A weak definition counts like a global one.
      if (!definitions.emplace(*name, SectionKey{object_index, *section_index}).second) {
        return tl::unexpected(ElfError::link("duplicate symbol " + std::string(*name)));
      }
    }
  }
  return definitions;
}

// Where one relocation leads: a section of the same object, the section that
// defines a name, or nowhere (absolute, or a name no object defines).
Result<std::optional<SectionKey>> relocation_target(const object_file::File& object, std::uint64_t object_index,
                                                    const object_file::RelocationTarget& target,
                                                    const Definitions& definitions) {
  using Kind = object_file::RelocationTarget::Kind;
  switch (target.kind) {
    case Kind::kAbsolute:
      return std::nullopt;
    case Kind::kSection:
      return SectionKey{object_index, target.index};
    case Kind::kSymbol:
      break;
  }
  auto symbol = object.symbol(target.index);
  if (!symbol) return tl::unexpected(ElfError::object(std::move(symbol.error())));
  if (const std::optional<std::size_t> section_index = symbol->section_index()) {
    return SectionKey{object_index, *section_index};
  }
  auto name = symbol->name();
  if (!name) return tl::unexpected(ElfError::object(std::move(name.error())));
  const auto found = definitions.find(*name);
  if (found == definitions.end()) return std::nullopt;
  return found->second;
}

}  // namespace

Result<SectionSet> reachable_sections(std::span<const object_file::File> objects, std::string_view entry_symbol) {
  auto definitions = collect_definitions(objects);
  if (!definitions) return tl::unexpected(std::move(definitions.error()));
  const auto root = definitions->find(entry_symbol);
  if (root == definitions->end()) {
    return tl::unexpected(ElfError::link("missing entry symbol " + std::string(entry_symbol)));
  }

  SectionSet kept;
  std::vector<SectionKey> stack{root->second};
  while (!stack.empty()) {
    const SectionKey key = stack.back();
    stack.pop_back();
    if (!kept.insert(key).second) continue;
    const object_file::File& object = objects[key.object_index];
    auto section = object.section(key.section_index);
    if (!section) return tl::unexpected(ElfError::object(std::move(section.error())));
    for (const object_file::Relocation& relocation : section->relocations()) {
      auto target = relocation_target(object, key.object_index, relocation.target, *definitions);
      if (!target) return tl::unexpected(std::move(target.error()));
      if (*target) stack.push_back(**target);
    }
  }
  return kept;
}

}  // namespace ipu_elf
