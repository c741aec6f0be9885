// Placement of the kept sections and the flat image built from them.
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "ipu_elf/link-passes.h"

namespace ipu_elf {
namespace {

constexpr std::uint64_t kMaxAddress = std::numeric_limits<std::uint32_t>::max();

// Only these kinds take room in the image; every other section, kept or
// not, stays out of it.
bool is_placed_kind(object_file::SectionKind kind) {
  using Kind = object_file::SectionKind;
  switch (kind) {
    case Kind::kText:
    case Kind::kData:
    case Kind::kReadOnlyData:
    case Kind::kReadOnlyStrings:
    case Kind::kUninitializedData:
      return true;
    case Kind::kThreadLocalData:
    case Kind::kOtherStrings:
    case Kind::kOther:
    case Kind::kUninitializedThreadLocalData:
    case Kind::kNote:
    case Kind::kMetadata:
    case Kind::kElf:
      return false;
  }
  return false;
}

// Places one section at the cursor and advances the cursor past it.
Result<void> place_one(Placements& placements, std::uint64_t& cursor, SectionKey key,
                       const object_file::Section& section, std::uint32_t image_base) {
  const std::uint64_t alignment = section.alignment() == 0 ? 1 : section.alignment();
  auto aligned = align(cursor, alignment);
  if (!aligned) return tl::unexpected(std::move(aligned.error()));
  cursor = *aligned;
  const std::uint64_t size = section.size();
  // The cursor can be far past 32 bits; compare before adding so the sum cannot wrap.
  if (cursor > kMaxAddress - image_base) return tl::unexpected(ElfError::link("image address overflow"));
  const auto address = static_cast<std::uint32_t>(image_base + cursor);
  placements.add(PlacedSection{key.object_index, key.section_index, address, cursor, size});
  if (__builtin_add_overflow(cursor, size, &cursor)) return tl::unexpected(ElfError::link("image size overflow"));
  return {};
}

// The contents of every placed section, in placement order, checked against
// the placement's size; none for uninitialised data, whose bytes stay zero.
Result<std::vector<std::optional<object_file::SectionData>>> placed_contents(
    std::span<const object_file::File> objects, const Placements& placements) {
  std::vector<std::optional<object_file::SectionData>> contents;
  contents.reserve(placements.list().size());
  for (const PlacedSection& placed : placements.list()) {
    auto section = objects[placed.object_index].section(placed.section_index);
    if (!section) return tl::unexpected(ElfError::object(std::move(section.error())));
    if (section->kind() == object_file::SectionKind::kUninitializedData) {
      contents.emplace_back();
      continue;
    }
    // Data that cannot have the placement's size is checked but never kept.
    auto data = section->inflated_data_if_size(placed.size);
    if (!data) return tl::unexpected(ElfError::object(std::move(data.error())));
    if (!*data) return tl::unexpected(ElfError::link("section data size mismatch"));
    contents.emplace_back(std::move(**data));
  }
  return contents;
}

// An image larger than any vector can be on this host is an input fault like
// any other, not a crash. One that merely does not fit in the memory left is
// memory running out, which std::bad_alloc reports as everywhere else.
Result<std::vector<std::byte>> zeroed_image(std::uint64_t size) {
  if (size > std::vector<std::byte>().max_size()) return tl::unexpected(ElfError::link("image allocation failed"));
  return std::vector<std::byte>(static_cast<std::size_t>(size));
}

}  // namespace

Placements::Placements(SectionSlots slots) : slots_(std::move(slots)), index_(slots_.size(), kNotPlaced) {}

void Placements::add(const PlacedSection& placed) {
  std::size_t& index = index_[slots_.slot({placed.object_index, placed.section_index})];
  assert(index == kNotPlaced && "a section is placed at most once");
  index = list_.size();
  list_.push_back(placed);
}

const PlacedSection* Placements::find(SectionKey key) const {
  const std::size_t index = index_[slots_.slot(key)];
  return index == kNotPlaced ? nullptr : &list_[index];
}

Result<std::uint64_t> align(std::uint64_t value, std::uint64_t alignment) {
  if (!std::has_single_bit(alignment)) return tl::unexpected(ElfError::link("non-power-of-two section alignment"));
  std::uint64_t bumped = 0;
  if (__builtin_add_overflow(value, alignment - 1, &bumped)) {
    return tl::unexpected(ElfError::link("alignment overflow"));
  }
  return bumped & ~(alignment - 1);
}

Result<Placements> place_sections(std::span<const object_file::File> objects, const KeptSections& kept,
                                  std::uint32_t image_base) {
  Placements placements(kept.slots());
  std::uint64_t cursor = 0;
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    for (const object_file::Section& section : objects[object_index].sections()) {
      const SectionKey key{object_index, section.index()};
      if (!kept.contains(key) || !is_placed_kind(section.kind()) || section.size() == 0) continue;
      auto placed = place_one(placements, cursor, key, section, image_base);
      if (!placed) return tl::unexpected(std::move(placed.error()));
    }
  }
  return placements;
}

Result<PlacedSection> placement(const Placements& placements, std::uint64_t object_index,
                                std::uint64_t section_index) {
  const PlacedSection* placed = placements.find(SectionKey{object_index, section_index});
  if (placed == nullptr) return tl::unexpected(ElfError::link("symbol refers to discarded section"));
  return *placed;
}

Result<std::vector<std::byte>> build_image(std::span<const object_file::File> objects,
                                           const Placements& placements) {
  // Every section is read and checked before the image is allocated, so a
  // broken object fails before a large image is zeroed.
  auto contents = placed_contents(objects, placements);
  if (!contents) return tl::unexpected(std::move(contents.error()));
  auto image = zeroed_image(placements.image_size());
  if (!image) return tl::unexpected(std::move(image.error()));
  for (std::size_t i = 0; i < placements.list().size(); ++i) {
    if (!(*contents)[i]) continue;
    const std::span<const std::byte> bytes = (*contents)[i]->bytes();
    if (!bytes.empty()) std::memcpy(image->data() + placements.list()[i].offset, bytes.data(), bytes.size());
  }
  return image;
}

}  // namespace ipu_elf
