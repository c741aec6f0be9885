/*
 * Reads and writes 32-bit little-endian words. read_u32 checks bounds against its span and fails
 * with invalid data, while write_u32 needs the caller to provide four writable bytes.
 */
#include "ipu_driver/little-endian.h"

namespace ipu_driver {

Result<std::uint32_t> read_u32(std::span<const std::byte> bytes, std::uint64_t offset) {
  constexpr std::uint64_t kWidth = 4;
  // Testing offset first keeps the subtraction from wrapping; an offset of 6 into 8 bytes leaves
  // 2, which is fewer than 4.
  if (offset > bytes.size() || bytes.size() - offset < kWidth) {
    return tl::unexpected(DriverError::invalid("truncated data"));
  }
  std::uint32_t value = 0;
  for (std::uint64_t i = 0; i < kWidth; ++i) {
    value |= std::to_integer<std::uint32_t>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

void write_u32(std::byte* out, std::uint32_t value) {
  for (unsigned i = 0; i < 4; ++i) out[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
}

}  // namespace ipu_driver
