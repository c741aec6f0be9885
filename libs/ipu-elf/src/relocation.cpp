#include "ipu_elf/relocation.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

namespace ipu_elf {
namespace {

// Largest values of the plain stores (bytes) and of the read-modify-write
// fields (bits of the 32-bit word they replace).
constexpr std::uint64_t kMaxU8 = 0xFF;
constexpr std::uint64_t kMaxU16 = 0xFFFF;
constexpr std::uint64_t kMaxU32 = 0xFFFFFFFF;
constexpr std::uint32_t kField20Mask = 0x000FFFFF;
constexpr std::uint32_t kField18Mask = 0x0003FFFF;
constexpr std::uint32_t kField19Mask = 0x0007FFFF;
constexpr std::uint32_t kField21Mask = 0x001FFFFF;
// Type 9 splits a 16-bit word count: its low 12 bits stay in place, its high
// 4 bits move up to bits 16-19 of the instruction word.
constexpr std::uint32_t kSplitFieldMask = 0x000F0FFF;
constexpr std::uint64_t kSplitLowBits = 0x0FFF;
constexpr std::uint64_t kSplitHighBits = 0xF000;
constexpr unsigned kSplitHighShift = 4;
// Shifts that turn a byte distance into a count of 4, 8, 16 or 32-byte units.
constexpr unsigned kWordShift = 2;
constexpr unsigned kDoubleWordShift = 3;
constexpr unsigned kQuadWordShift = 4;
constexpr unsigned kOctWordShift = 5;
constexpr std::size_t kWordBytes = 4;

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

ElfError outside_section() { return ElfError::link("relocation outside section"); }

ElfError unrepresentable(std::uint32_t relocation, std::uint64_t shown) {
  return ElfError::link("unrepresentable relocation type " + std::to_string(relocation) + " value 0x" +
                        hex(shown));
}

bool inside(std::size_t image_size, std::uint64_t offset, std::size_t length) {
  return offset <= image_size && image_size - offset >= length;
}

// The shared rule of the scaled fields: the bits that `shift` drops must be
// zero (the failure shows the value before the shift), and the shifted value
// must not exceed `max` (the failure shows the shifted value).
Result<std::uint64_t> scaled(std::uint32_t relocation, std::uint64_t value, unsigned shift,
                             std::uint64_t max) {
  const std::uint64_t dropped = value & ((std::uint64_t{1} << shift) - 1);
  if (dropped != 0) return tl::unexpected(unrepresentable(relocation, value));
  const std::uint64_t units = value >> shift;
  if (units > max) return tl::unexpected(unrepresentable(relocation, units));
  return units;
}

// Stores the low `width` bytes of `value`, little-endian.
Result<void> store(std::span<std::byte> image, std::uint64_t offset, std::uint64_t value, std::size_t width) {
  std::array<std::byte, sizeof(std::uint64_t)> bytes{};
  for (std::size_t i = 0; i < width; ++i) bytes[i] = static_cast<std::byte>(value >> (8 * i));
  return write(image, offset, std::span<const std::byte>(bytes).first(width));
}

// Replaces the bits of `mask` in the 32-bit word at `offset` with `field`.
Result<void> store_field(std::span<std::byte> image, std::uint64_t offset, std::uint32_t mask,
                         std::uint64_t field) {
  auto old = read_u32(image, offset);
  if (!old) return tl::unexpected(std::move(old.error()));
  const std::uint32_t word = (*old & ~mask) | static_cast<std::uint32_t>(field);
  return store(image, offset, word, kWordBytes);
}

// A plain store of a checked value: `shift` and `max` as for scaled().
Result<void> store_scaled(std::span<std::byte> image, std::uint64_t offset, std::uint32_t relocation,
                          std::uint64_t value, unsigned shift, std::uint64_t max, std::size_t width) {
  auto units = scaled(relocation, value, shift, max);
  if (!units) return tl::unexpected(std::move(units.error()));
  return store(image, offset, *units, width);
}

// A read-modify-write field holding a checked value: `shift` as for scaled().
Result<void> store_scaled_field(std::span<std::byte> image, std::uint64_t offset, std::uint32_t relocation,
                                std::uint64_t value, unsigned shift, std::uint32_t mask) {
  auto units = scaled(relocation, value, shift, mask);
  if (!units) return tl::unexpected(std::move(units.error()));
  return store_field(image, offset, mask, *units);
}

// Type 1 checks its own location and reports it as an unrepresentable value.
Result<void> apply_byte(std::span<std::byte> image, std::uint64_t offset, std::uint32_t relocation,
                        std::uint64_t value) {
  if (value > kMaxU8) return tl::unexpected(unrepresentable(relocation, value));
  if (offset >= image.size()) return tl::unexpected(unrepresentable(relocation, value));
  return store(image, offset, value, 1);
}

// Type 6: the distance from the image base in 4-byte units, as 16 bits.
Result<void> apply_base_relative(std::span<std::byte> image, std::uint64_t offset, std::uint32_t relocation,
                                 std::uint64_t value, std::uint64_t base) {
  if (value < base) return tl::unexpected(unrepresentable(relocation, value));
  return store_scaled(image, offset, relocation, value - base, kWordShift, kMaxU16, 2);
}

// Type 9: like type 6, but the value itself must be word aligned, and the
// count is split over two fields of the instruction word.
Result<void> apply_split_base_relative(std::span<std::byte> image, std::uint64_t offset,
                                       std::uint32_t relocation, std::uint64_t value, std::uint64_t base) {
  if ((value & ((std::uint64_t{1} << kWordShift) - 1)) != 0) {
    return tl::unexpected(unrepresentable(relocation, value));
  }
  if (value < base) return tl::unexpected(unrepresentable(relocation, value));
  const std::uint64_t words = (value - base) >> kWordShift;
  if (words > kMaxU16) return tl::unexpected(unrepresentable(relocation, words));
  const std::uint64_t field = ((words & kSplitHighBits) << kSplitHighShift) | (words & kSplitLowBits);
  return store_field(image, offset, kSplitFieldMask, field);
}

}  // namespace

Result<void> write(std::span<std::byte> image, std::uint64_t offset, std::span<const std::byte> bytes) {
  if (!inside(image.size(), offset, bytes.size())) return tl::unexpected(outside_section());
  if (!bytes.empty()) std::memcpy(image.data() + offset, bytes.data(), bytes.size());
  return {};
}

Result<std::uint32_t> read_u32(std::span<const std::byte> image, std::uint64_t offset) {
  if (!inside(image.size(), offset, kWordBytes)) return tl::unexpected(outside_section());
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < kWordBytes; ++i) {
    word |= std::to_integer<std::uint32_t>(image[offset + i]) << (8 * i);
  }
  return word;
}

Result<void> apply_relocation(std::span<std::byte> image, std::uint64_t offset, std::uint32_t relocation,
                              std::uint64_t value, std::uint32_t image_base) {
  const std::uint64_t base = image_base;
  switch (relocation) {
    case 0:
      return {};
    case 1:
      return apply_byte(image, offset, relocation, value);
    case 2:
      return store_scaled(image, offset, relocation, value, 0, kMaxU16, 2);
    case 3:
      return store_scaled_field(image, offset, relocation, value, 0, kField20Mask);
    case 4:
      return store_scaled(image, offset, relocation, value, 0, kMaxU32, 4);
    case 5:
      return store(image, offset, value, 8);
    case 6:
      return apply_base_relative(image, offset, relocation, value, base);
    case 7:
      return store_scaled_field(image, offset, relocation, value, kWordShift, kField18Mask);
    case 8:
      return store_scaled_field(image, offset, relocation, value, kWordShift, kField19Mask);
    case 9:
      return apply_split_base_relative(image, offset, relocation, value, base);
    case 14:
      return store_scaled(image, offset, relocation, value, kDoubleWordShift, kMaxU16, 2);
    case 15:
      return store_scaled(image, offset, relocation, value, kQuadWordShift, kMaxU16, 2);
    case 16:
      return store_scaled(image, offset, relocation, value, kOctWordShift, kMaxU16, 2);
    case 17:
      return store_scaled_field(image, offset, relocation, value, 0, kField21Mask);
    default:
      return tl::unexpected(ElfError::link("unknown Dedovozu relocation " + std::to_string(relocation)));
  }
}

}  // namespace ipu_elf
