// The checks a configuration image passes before its replay writes a single
// register, on arbitrary bytes: the framing, every entry, and the offset check
// that keeps each write inside the mapped register region.
#include <cstddef>
#include <cstdint>

#include "fuzz-support.h"
#include "ipu_driver/configuration-bar.h"
#include "ipu_driver/configuration-image.h"
#include "ipu_driver/device.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = ipu_driver::ConfigurationImage::parse(quarnel_fuzz::input_bytes(data, size));
  if (!image) {
    quarnel_fuzz::require(!image.error().message().empty(), "an error has a text");
    return 0;
  }
  for (std::uint32_t i = 0; i < image->count(); ++i) {
    auto entry = image->entry(i);
    quarnel_fuzz::require(entry.has_value(), "an image of the right size has every entry");
    if (!ipu_driver::Device::check_offset(entry->offset)) continue;
    quarnel_fuzz::require(entry->offset % ipu_driver::bar::kRegisterBytes == 0, "an accepted offset is aligned");
    quarnel_fuzz::require(entry->offset + std::uint64_t{ipu_driver::bar::kRegisterBytes} <= ipu_driver::bar::kSize,
                          "an accepted write stays inside the register region");
  }
  return 0;
}
