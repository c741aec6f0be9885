// Section garbage collection: only what the entry symbol's section reaches
// through relocations, directly or by name, is kept.
#include <algorithm>
#include <cassert>
#include <utility>

#include "ipu_elf/link-passes.h"

namespace ipu_elf {
namespace {

// Non-local definitions by name. The names view the objects' own bytes,
// which outlive the link.
using Definitions = std::unordered_map<std::string_view, SectionKey>;

constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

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

// Where relocations against each symbol lead, per object and symbol index: a
// section's slot, or nowhere (a name no object defines). A symbol's name is
// read, checked and looked up once however many relocations name it. A
// failure ends the link, so it is reported and never written down.
class SymbolTargets {
 public:
  SymbolTargets(std::span<const object_file::File> objects, const SectionSlots& slots,
                const Definitions& definitions)
      : objects_(objects), slots_(slots), definitions_(definitions), targets_(objects.size()) {}

  static constexpr std::size_t kNowhere = kNoSlot - 1;

  // The slot the symbol leads to, or kNowhere.
  Result<std::size_t> resolve(std::uint64_t object_index, std::size_t symbol_index) {
    std::vector<std::size_t>& known = targets_[object_index];
    // Filled in on first use: most objects of a link are never visited.
    if (known.empty()) known.assign(objects_[object_index].symbol_count(), kUnresolved);
    if (symbol_index < known.size() && known[symbol_index] != kUnresolved) return known[symbol_index];
    auto target = symbol_target(object_index, symbol_index);
    if (!target) return target;
    // Only an index inside the table resolves, so `known` has room for it.
    known[symbol_index] = *target;
    return target;
  }

 private:
  static constexpr std::size_t kUnresolved = kNoSlot;

  // The symbol's own section, or the section that defines its name.
  Result<std::size_t> symbol_target(std::uint64_t object_index, std::size_t symbol_index) const {
    auto symbol = objects_[object_index].symbol(symbol_index);
    if (!symbol) return tl::unexpected(ElfError::object(std::move(symbol.error())));
    if (const std::optional<std::size_t> section_index = symbol->section_index()) {
      return slots_.slot({object_index, *section_index});
    }
    auto name = symbol->name();
    if (!name) return tl::unexpected(ElfError::object(std::move(name.error())));
    const auto found = definitions_.find(*name);
    if (found == definitions_.end()) return kNowhere;
    return slots_.slot(found->second);
  }

  std::span<const object_file::File> objects_;
  const SectionSlots& slots_;
  const Definitions& definitions_;
  std::vector<std::vector<std::size_t>> targets_;  // per object, per symbol index
};

// The sections still to visit, last pushed first, and those already kept.
// A section pushed again before it was visited moves to the top instead of
// being stacked twice, and one already kept is not pushed: either copy would
// only be skipped when popped, so the order of the visits is that of a plain
// stack of every push, but the stack holds each section once however many
// relocations lead to it. The stack is a list threaded through per-slot arrays.
class PendingSections {
 public:
  explicit PendingSections(std::size_t slots)
      : state_(slots, State::kUnseen), below_(slots, kNoSlot), above_(slots, kNoSlot) {}

  bool empty() const { return top_ == kNoSlot; }
  bool is_kept(std::size_t slot) const { return state_[slot] == State::kKept; }

  // Only for a section not yet kept.
  void push(std::size_t slot) {
    assert(!is_kept(slot));
    // Already on top: the common case of many relocations in a row to one target.
    if (slot == top_) return;
    if (state_[slot] == State::kPending) unlink(slot);
    below_[slot] = top_;
    above_[slot] = kNoSlot;
    if (top_ != kNoSlot) above_[top_] = slot;
    top_ = slot;
    state_[slot] = State::kPending;
  }

  // Takes the top section off the stack and keeps it.
  std::size_t pop() {
    assert(!empty());
    const std::size_t slot = top_;
    unlink(slot);
    state_[slot] = State::kKept;
    return slot;
  }

  std::vector<bool> kept() const {
    std::vector<bool> kept(state_.size());
    for (std::size_t slot = 0; slot < state_.size(); ++slot) kept[slot] = is_kept(slot);
    return kept;
  }

 private:
  enum class State : std::uint8_t { kUnseen, kPending, kKept };

  void unlink(std::size_t slot) {
    const std::size_t below = below_[slot];
    const std::size_t above = above_[slot];
    if (below != kNoSlot) above_[below] = above;
    if (above != kNoSlot) {
      below_[above] = below;
    } else {
      top_ = below;
    }
  }

  std::vector<State> state_;
  std::vector<std::size_t> below_;  // per pending slot, the next one down
  std::vector<std::size_t> above_;  // per pending slot, the next one up
  std::size_t top_ = kNoSlot;
};

// Pushes every section the relocations of one section lead to, in their order.
Result<void> visit(const object_file::Section& section, std::uint64_t object_index,
                   const SectionSlots& slots, SymbolTargets& targets, PendingSections& pending) {
  using Kind = object_file::RelocationTarget::Kind;
  Result<void> failure;
  section.relocation_reader().for_each([&](const object_file::Relocation& relocation) {
    std::size_t slot = kNoSlot;
    switch (relocation.target.kind) {
      case Kind::kAbsolute:
        return true;
      case Kind::kSection:
        slot = slots.slot({object_index, relocation.target.index});
        break;
      case Kind::kSymbol: {
        auto target = targets.resolve(object_index, relocation.target.index);
        if (!target) {
          failure = tl::unexpected(std::move(target.error()));
          return false;
        }
        if (*target == SymbolTargets::kNowhere) return true;
        slot = *target;
        break;
      }
    }
    if (!pending.is_kept(slot)) pending.push(slot);
    return true;
  });
  return failure;
}

}  // namespace

SectionSlots::SectionSlots(std::span<const object_file::File> objects) {
  first_.reserve(objects.size() + 1);
  std::size_t next = 0;
  for (const object_file::File& object : objects) {
    first_.push_back(next);
    // An object without section headers still has the shared slot.
    next += std::max<std::size_t>(object.section_count(), 1);
  }
  first_.push_back(next);
}

std::size_t SectionSlots::slot(SectionKey key) const {
  const std::size_t first = first_[key.object_index];
  const std::size_t count = first_[key.object_index + 1] - first;
  return first + (key.section_index < count ? key.section_index : 0);
}

SectionKey SectionSlots::key(std::size_t slot) const {
  const auto after = std::upper_bound(first_.begin(), first_.end(), slot);
  const auto object_index = static_cast<std::size_t>(after - first_.begin()) - 1;
  return {object_index, slot - first_[object_index]};
}

Result<KeptSections> reachable_sections(std::span<const object_file::File> objects,
                                        std::string_view entry_symbol) {
  auto definitions = collect_definitions(objects);
  if (!definitions) return tl::unexpected(std::move(definitions.error()));
  const auto root = definitions->find(entry_symbol);
  if (root == definitions->end()) {
    return tl::unexpected(ElfError::link("missing entry symbol " + std::string(entry_symbol)));
  }

  SectionSlots slots(objects);
  SymbolTargets targets(objects, slots, *definitions);
  PendingSections pending(slots.size());
  pending.push(slots.slot(root->second));
  while (!pending.empty()) {
    const SectionKey key = slots.key(pending.pop());
    auto section = objects[key.object_index].section(key.section_index);
    if (!section) return tl::unexpected(ElfError::object(std::move(section.error())));
    auto visited = visit(*section, key.object_index, slots, targets, pending);
    if (!visited) return tl::unexpected(std::move(visited.error()));
  }
  return KeptSections(std::move(slots), pending.kept());
}

}  // namespace ipu_elf
