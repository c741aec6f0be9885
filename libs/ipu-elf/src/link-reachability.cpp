// Section garbage collection: only what the entry symbol's section reaches
// through relocations, directly or by name, is kept.
#include <cassert>
#include <list>
#include <utility>

#include "ipu_elf/link-passes.h"

namespace ipu_elf {
namespace {

// Non-local definitions by name. The names view the objects' own bytes,
// which outlive the link.
using Definitions = std::unordered_map<std::string_view, SectionKey>;

// Where the relocations against one symbol lead, per object and symbol
// index: a symbol's name is read, checked and looked up once however many
// relocations name it.
using ResolvedSymbols = std::vector<std::unordered_map<std::size_t, std::optional<SectionKey>>>;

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

// Where a relocation against a symbol leads: the symbol's own section, the
// section that defines its name, or nowhere (a name no object defines).
Result<std::optional<SectionKey>> symbol_target(const object_file::File& object,
                                                std::uint64_t object_index,
                                                std::size_t symbol_index,
                                                const Definitions& definitions) {
  auto symbol = object.symbol(symbol_index);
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

// Where one relocation leads: a section of the same object, the section that
// defines a name, or nowhere (absolute, or a name no object defines). A
// failure ends the link, so only successful resolutions are remembered.
Result<std::optional<SectionKey>> relocation_target(const object_file::File& object,
                                                    std::uint64_t object_index,
                                                    const object_file::RelocationTarget& target,
                                                    const Definitions& definitions,
                                                    ResolvedSymbols& resolved) {
  using Kind = object_file::RelocationTarget::Kind;
  switch (target.kind) {
    case Kind::kAbsolute:
      return std::nullopt;
    case Kind::kSection:
      return SectionKey{object_index, target.index};
    case Kind::kSymbol:
      break;
  }
  auto& known = resolved[object_index];
  if (const auto found = known.find(target.index); found != known.end()) return found->second;
  auto leads_to = symbol_target(object, object_index, target.index, definitions);
  if (leads_to) known.emplace(target.index, *leads_to);
  return leads_to;
}

// The sections still to visit, last pushed first. A section pushed again
// before it was visited moves to the top instead of being stacked twice, and
// one already kept is not pushed: either copy would only be skipped when
// popped, so the order of the visits is that of a plain stack of every push,
// but the stack holds each section once however many relocations lead to it.
class PendingSections {
 public:
  bool empty() const { return order_.empty(); }

  void push(SectionKey key) {
    // Already on top: the common case of many relocations in a row to one target.
    if (!order_.empty() && order_.back() == key) return;
    const auto [at, added] = where_.try_emplace(key);
    if (added) {
      at->second = order_.insert(order_.end(), key);
    } else {
      order_.splice(order_.end(), order_, at->second);
    }
  }

  SectionKey pop() {
    assert(!order_.empty());
    const SectionKey key = order_.back();
    order_.pop_back();
    where_.erase(key);
    return key;
  }

 private:
  std::list<SectionKey> order_;  // bottom of the stack first
  std::unordered_map<SectionKey, std::list<SectionKey>::iterator, SectionKeyHash> where_;
};

}  // namespace

void DecodedRelocations::keep(SectionKey key, std::vector<object_file::Relocation> relocations) {
  assert(relocations.size() <= room_);
  room_ -= relocations.size();
  kept_.emplace(key, std::move(relocations));
}

const std::vector<object_file::Relocation>* DecodedRelocations::find(SectionKey key) const {
  const auto found = kept_.find(key);
  return found == kept_.end() ? nullptr : &found->second;
}

Result<Reachability> reachable_sections(std::span<const object_file::File> objects,
                                        std::string_view entry_symbol,
                                        std::size_t relocation_budget) {
  auto definitions = collect_definitions(objects);
  if (!definitions) return tl::unexpected(std::move(definitions.error()));
  const auto root = definitions->find(entry_symbol);
  if (root == definitions->end()) {
    return tl::unexpected(ElfError::link("missing entry symbol " + std::string(entry_symbol)));
  }

  Reachability reachable{SectionSet(), DecodedRelocations(relocation_budget)};
  ResolvedSymbols resolved(objects.size());
  PendingSections pending;
  pending.push(root->second);
  while (!pending.empty()) {
    const SectionKey key = pending.pop();
    reachable.kept.insert(key);
    const object_file::File& object = objects[key.object_index];
    auto section = object.section(key.section_index);
    if (!section) return tl::unexpected(ElfError::object(std::move(section.error())));
    // The entries are kept for the relocation pass while they fit the budget.
    std::optional<std::vector<object_file::Relocation>> decoded(std::in_place);
    object_file::RelocationReader reader = section->relocation_reader();
    while (const std::optional<object_file::Relocation> relocation = reader.next()) {
      if (decoded && decoded->size() < reachable.relocations.room()) {
        decoded->push_back(*relocation);
      } else {
        decoded.reset();
      }
      auto target =
          relocation_target(object, key.object_index, relocation->target, *definitions, resolved);
      if (!target) return tl::unexpected(std::move(target.error()));
      if (*target && !reachable.kept.contains(**target)) pending.push(**target);
    }
    if (decoded) reachable.relocations.keep(key, std::move(*decoded));
  }
  return reachable;
}

}  // namespace ipu_elf
