/*
 * Checks and reads a configuration image: an 8-byte magic, a little-endian 32-bit entry count at
 * offset 8, then that many 8-byte entries, each a register offset followed by a value. parse
 * accepts only an image whose size is exactly the header plus count entries, so entry can find any
 * entry by arithmetic alone.
 */
#include "ipu_driver/configuration-image.h"

#include <cstring>

#include "ipu_driver/little-endian.h"

namespace ipu_driver {
namespace {

constexpr char kConfigurationMagic[8] = {'I', 'P', 'U', 'C', 'F', 'G', '1', '\0'};
constexpr std::uint64_t kHeaderBytes = 12;
constexpr std::uint64_t kCountOffset = 8;
constexpr std::uint64_t kEntryBytes = 8;
constexpr std::uint64_t kValueOffset = 4;  // within an entry, after the register offset

}  // namespace

Result<ConfigurationImage> ConfigurationImage::parse(std::span<const std::byte> image) {
  // The size test runs first, so memcmp never reads beyond an image shorter than the header.
  if (image.size() < kHeaderBytes || std::memcmp(image.data(), kConfigurationMagic, sizeof kConfigurationMagic) != 0) {
    return tl::unexpected(DriverError::invalid("bad configuration image"));
  }
  auto count = read_u32(image, kCountOffset);
  if (!count) return tl::unexpected(std::move(count.error()));
  // 64-bit arithmetic: the largest count cannot overflow it.
  if (image.size() != kHeaderBytes + kEntryBytes * std::uint64_t{*count}) {
    return tl::unexpected(DriverError::invalid("bad configuration image size"));
  }
  return ConfigurationImage(image, *count);
}

Result<RegisterWrite> ConfigurationImage::entry(std::uint32_t index) const {
  // Entry 2 starts at 12 + 8 * 2 = 28, with its value at 32. An index at or past the count falls
  // outside the image, and read_u32 reports truncated data.
  const std::uint64_t entry = kHeaderBytes + kEntryBytes * index;
  auto offset = read_u32(image_, entry);
  if (!offset) return tl::unexpected(std::move(offset.error()));
  auto value = read_u32(image_, entry + kValueOffset);
  if (!value) return tl::unexpected(std::move(value.error()));
  return RegisterWrite{*offset, *value};
}

}  // namespace ipu_driver
