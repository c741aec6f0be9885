// The passes of the kernel object linker, in the order link() runs them:
// reachability from the entry symbol, placement, the image, the symbol table
// and the relocations, over objects already parsed by the object-file reader.
// Callers that only want an image use link() from link.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

struct SectionKeyHash {
  std::size_t operator()(const SectionKey& key) const noexcept {
    return std::hash<std::uint64_t>{}(key.object_index * 0x9E3779B97F4A7C15ULL ^ key.section_index);
  }
};

using SectionSet = std::unordered_set<SectionKey, SectionKeyHash>;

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
  void add(const PlacedSection& placed);
  const std::vector<PlacedSection>& list() const { return list_; }
  // The placement of a section, or null when it was not placed.
  const PlacedSection* find(SectionKey key) const;
  // The image length: the end of the last placed section.
  std::uint64_t image_size() const { return list_.empty() ? 0 : list_.back().offset + list_.back().size; }

 private:
  std::vector<PlacedSection> list_;
  std::unordered_map<SectionKey, std::size_t, SectionKeyHash> index_;
};

// Relocations as reachability decoded them, kept for the relocation pass so
// that a relocation section is read once per link. Relocation sections may
// overlap and describe far more entries than the objects have bytes, so
// entries are kept only up to a budget; the relocation pass reads the
// relocations of any section not kept here again.
class DecodedRelocations {
 public:
  explicit DecodedRelocations(std::size_t budget) : room_(budget) {}

  // How many more entries may be kept.
  std::size_t room() const { return room_; }
  // Keeps every relocation of one section; they must fit in room().
  void keep(SectionKey key, std::vector<object_file::Relocation> relocations);
  // The relocations of a section, or null when they were not kept.
  const std::vector<object_file::Relocation>* find(SectionKey key) const;

 private:
  std::unordered_map<SectionKey, std::vector<object_file::Relocation>, SectionKeyHash> kept_;
  std::size_t room_;
};

struct Reachability {
  SectionSet kept;
  DecodedRelocations relocations;
};

// The sections reachable through relocations from the section that defines
// `entry_symbol` among the non-local definitions of all objects, and the
// relocations of those sections as far as `relocation_budget` entries hold
// them.
[[nodiscard]] Result<Reachability> reachable_sections(std::span<const object_file::File> objects,
                                                      std::string_view entry_symbol,
                                                      std::size_t relocation_budget);

// The smallest multiple of `alignment` (a power of two) not below `value`.
[[nodiscard]] Result<std::uint64_t> align(std::uint64_t value, std::uint64_t alignment);

// Lays the kept sections of the placed kinds out from the image base, object
// by object in section header order.
[[nodiscard]] Result<Placements> place_sections(std::span<const object_file::File> objects,
                                                const SectionSet& kept, std::uint32_t image_base);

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

// Patches every relocation of the placed sections into `image`, taking each
// section's relocations from `decoded` when they were kept there.
[[nodiscard]] Result<void> apply_relocations(std::span<const object_file::File> objects,
                                             const Placements& placements,
                                             const SymbolTable& symbols,
                                             const DecodedRelocations& decoded,
                                             std::span<std::byte> image, std::uint32_t image_base);

}  // namespace ipu_elf
