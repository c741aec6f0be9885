// Loading an application onto an opened IPU: the bootloader is streamed into
// the hardware autoloader and started for the tile count, then every tile
// image is handed over in batches of 64 through a host transport buffer, one
// HSP mark handshake per batch, followed by the execute sentinel and the
// final mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ipu_driver/device.h"
#include "ipu_package/application.h"

namespace ipu_driver {

// Where the bootloader lives in tile memory, and the most it may occupy.
inline constexpr std::uint64_t kBootloaderAddress = 0x4C000;
inline constexpr std::size_t kBootloaderMaxBytes = 4096;
inline constexpr std::size_t kBootloaderBlockBytes = 1024;  // the image is padded to whole blocks
// Every tile image must begin here, just behind the bootloader's own data.
inline constexpr std::uint32_t kSecondaryLoaderAddress = 0x4C014;

class Loader {
 public:
  // Takes the bootloader out of an object file: the one load segment at
  // kBootloaderAddress with a non-zero memory size, its file bytes padded
  // with zeros to a multiple of 1 KiB. The device must outlive the Loader.
  [[nodiscard]] static Result<Loader> create(const Device& device, std::span<const std::byte> bootloader_file);

  // Streams the image into the autoloader and runs its two phases, the
  // second one for `tiles` tiles (at least 1).
  [[nodiscard]] Result<void> install_bootloader(std::uint64_t tiles) const;

  // Puts every tile image of `application` onto the device, then hands over
  // the execute sentinel and `final_mark` (0: the number of batches).
  [[nodiscard]] Result<void> load(const ipu_package::Application& application, std::uint32_t final_mark) const;

  // The padded image.
  std::span<const std::byte> bootloader() const { return bootloader_; }

 private:
  Loader(const Device& device, std::vector<std::byte> bootloader)
      : device_(&device), bootloader_(std::move(bootloader)) {}

  const Device* device_;
  std::vector<std::byte> bootloader_;
};

}  // namespace ipu_driver
