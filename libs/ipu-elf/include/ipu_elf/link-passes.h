// The passes of the kernel object linker, in the order link() runs them:
// reachability from the entry symbol, placement, the image, the symbol table
// and the relocations, over objects already parsed by the object-file reader.
// Callers that only want an image use link() from link.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ipu_elf/error.h"
#include "ipu_elf/link.h"
#include "object_file/elf-file.h"

namespace ipu_elf {

// A section throughout the link: its object's position in the input list and
// its index in that object's section header table.
struct SectionKey {
  std::uint64_t object_index = 0;
  std::uint64_t section_index = 0;

  friend bool operator==(const SectionKey&, const SectionKey&) = default;
};

// Every section of every object numbered flat, so that what the passes know
// per section lives in plain arrays: an object's sections take consecutive
// slots, in header order from its null section. An index the object does not
// have shares the null section's slot, since visiting either fails alike.
class SectionSlots {
 public:
  explicit SectionSlots(std::span<const object_file::File> objects);

  std::size_t size() const { return first_.back(); }
  std::size_t slot(SectionKey key) const;
  // The key of a slot; the null section's key for a shared slot.
  SectionKey key(std::size_t slot) const;

 private:
  std::vector<std::size_t> first_;  // each object's first slot, then the total
};

// The sections reachability keeps, a flag per slot.
class KeptSections {
 public:
  KeptSections(SectionSlots slots, std::vector<bool> kept) : slots_(std::move(slots)), kept_(std::move(kept)) {}

  const SectionSlots& slots() const { return slots_; }
  bool contains(SectionKey key) const { return kept_[slots_.slot(key)]; }

 private:
  SectionSlots slots_;
  std::vector<bool> kept_;
};

// One input section laid out in the image.
struct PlacedSection {
  std::uint64_t object_index = 0;
  std::uint64_t section_index = 0;
  std::uint32_t address = 0;  // image_base + offset
  std::uint64_t offset = 0;   // bytes from the start of the image
  std::uint64_t size = 0;     // the section header's size

  friend bool operator==(const PlacedSection&, const PlacedSection&) = default;
};

// The placements in placement order, indexed by section. Each section is
// placed at most once.
class Placements {
 public:
  explicit Placements(SectionSlots slots);

  void add(const PlacedSection& placed);
  const std::vector<PlacedSection>& list() const { return list_; }
  // The placement of a section, or null when it was not placed.
  const PlacedSection* find(SectionKey key) const;
  // The image length: the end of the last placed section.
  std::uint64_t image_size() const { return list_.empty() ? 0 : list_.back().offset + list_.back().size; }

 private:
  static constexpr std::size_t kNotPlaced = static_cast<std::size_t>(-1);

  SectionSlots slots_;
  std::vector<PlacedSection> list_;
  std::vector<std::size_t> index_;  // per slot, the placement's place in list_, or kNotPlaced
};

// The sections reachable through relocations from the section that defines
// `entry_symbol` among the non-local definitions of all objects. Sections
// are visited last found first, and the first failure met ends the search.
[[nodiscard]] Result<KeptSections> reachable_sections(std::span<const object_file::File> objects,
                                                      std::string_view entry_symbol);

// The smallest multiple of `alignment` (a power of two) not below `value`.
[[nodiscard]] Result<std::uint64_t> align(std::uint64_t value, std::uint64_t alignment);

// Lays the kept sections of the placed kinds out from the image base, object
// by object in section header order.
[[nodiscard]] Result<Placements> place_sections(std::span<const object_file::File> objects,
                                                const KeptSections& kept, std::uint32_t image_base);

// The placement of a section; fails with "symbol refers to discarded section".
[[nodiscard]] Result<PlacedSection> placement(const Placements& placements, std::uint64_t object_index,
                                              std::uint64_t section_index);

// The zero-filled image with the contents of every placed section copied in.
[[nodiscard]] Result<std::vector<std::byte>> build_image(std::span<const object_file::File> objects,
                                                         const Placements& placements);

// The named definitions of the placed sections, local ones included, then
// the externals, which replace defined values of the same name.
[[nodiscard]] Result<SymbolTable> build_symbol_table(
    std::span<const object_file::File> objects, const Placements& placements,
    const std::unordered_map<std::string, std::uint32_t>& externals);

// Patches every relocation of the placed sections into `image`, reading
// each section's relocations again from its object.
[[nodiscard]] Result<void> apply_relocations(std::span<const object_file::File> objects,
                                             const Placements& placements,
                                             const SymbolTable& symbols,
                                             std::span<std::byte> image, std::uint32_t image_base);

}  // namespace ipu_elf
