// A configuration image: the register writes that set a device up, as a file
// of an 8-byte magic, a 32-bit entry count and entries of a 32-bit register
// offset and a 32-bit value. Its framing is checked before any write is made,
// so the checks run without a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ipu_driver/error.h"

namespace ipu_driver {

struct RegisterWrite {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
};

class ConfigurationImage {
 public:
  // Checks the magic and that the length is exactly the header and `count` entries.
  [[nodiscard]] static Result<ConfigurationImage> parse(std::span<const std::byte> image);

  std::uint32_t count() const { return count_; }
  // Entry `index` (below count()), as stored; its offset is not checked here.
  [[nodiscard]] Result<RegisterWrite> entry(std::uint32_t index) const;

 private:
  ConfigurationImage(std::span<const std::byte> image, std::uint32_t count) : image_(image), count_(count) {}

  std::span<const std::byte> image_;
  std::uint32_t count_;
};

}  // namespace ipu_driver
