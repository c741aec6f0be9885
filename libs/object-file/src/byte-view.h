// Bounds-checked views into file bytes and loads of fields in either byte
// order. File fields are always copied out with memcpy, never cast in place.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace object_file::detail {

// The `size` bytes at `offset`, or nothing when they do not all lie inside `data`.
inline std::optional<std::span<const std::byte>> subspan(std::span<const std::byte> data, std::uint64_t offset,
                                                         std::uint64_t size) {
  if (offset > data.size() || data.size() - offset < size) return std::nullopt;
  return data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

// Loads unsigned fields of one byte order. Callers check bounds first.
class ByteOrder {
 public:
  explicit ByteOrder(bool little_endian) : little_endian_(little_endian) {}

  bool little_endian() const { return little_endian_; }

  std::uint8_t u8(std::span<const std::byte> bytes, std::size_t offset) const {
    assert(offset < bytes.size());
    return static_cast<std::uint8_t>(bytes[offset]);
  }
  std::uint16_t u16(std::span<const std::byte> bytes, std::size_t offset) const {
    return static_cast<std::uint16_t>(load(bytes, offset, 2));
  }
  std::uint32_t u32(std::span<const std::byte> bytes, std::size_t offset) const {
    return static_cast<std::uint32_t>(load(bytes, offset, 4));
  }
  std::uint64_t u64(std::span<const std::byte> bytes, std::size_t offset) const { return load(bytes, offset, 8); }

 private:
  std::uint64_t load(std::span<const std::byte> bytes, std::size_t offset, std::size_t width) const {
    assert(offset <= bytes.size() && bytes.size() - offset >= width);
    unsigned char raw[8];
    std::memcpy(raw, bytes.data() + offset, width);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      std::size_t byte = little_endian_ ? width - 1 - i : i;
      value = (value << 8) | raw[byte];
    }
    return value;
  }

  bool little_endian_;
};

}  // namespace object_file::detail
