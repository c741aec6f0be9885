// The Dedovozu relocation types: how one relocation is encoded into a linked
// image, with the range, alignment and bounds checks that guard it. Knows
// nothing about objects or symbols; the linker computes the value to encode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ipu_elf/error.h"

namespace ipu_elf {

// Encodes `value` with Dedovozu relocation type `relocation` into the field
// that starts at byte `offset` of `image` (the whole image, byte 0 at
// `image_base`). Every check runs before any byte is touched, so a failure
// leaves the image unchanged. Read-modify-write fields keep the bits outside
// their mask.
[[nodiscard]] Result<void> apply_relocation(std::span<std::byte> image, std::uint64_t offset,
                                            std::uint32_t relocation, std::uint64_t value,
                                            std::uint32_t image_base);

// Copies `bytes` into `image` at `offset`; the whole range must lie inside the
// image ("relocation outside section"), otherwise nothing changes.
[[nodiscard]] Result<void> write(std::span<std::byte> image, std::uint64_t offset,
                                 std::span<const std::byte> bytes);

// The little-endian 32-bit word at `offset`; its four bytes must lie inside the image.
[[nodiscard]] Result<std::uint32_t> read_u32(std::span<const std::byte> image, std::uint64_t offset);

}  // namespace ipu_elf
