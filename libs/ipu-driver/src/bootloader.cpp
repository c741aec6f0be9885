// Taking the bootloader out of its object file and installing it through
// the hardware autoloader.
#include <cassert>
#include <optional>
#include <utility>

#include "ipu_driver/autoloader-registers.h"
#include "ipu_driver/little-endian.h"
#include "ipu_driver/loader.h"
#include "object_file/elf-file.h"

namespace ipu_driver {
namespace {

constexpr std::size_t kWordBytes = 4;
// The stream is paced in runs of 32 words: after each run the host reads the
// control register, which returns only once the writes before it have landed.
constexpr std::size_t kWordsPerDrain = 32;

// The setup and control values of the autoloader's two phases, completed
// with the image's block count K, its last word P and the tile count T.
constexpr std::uint32_t kFirstSetup = 0x02000000;    // | K << 10
constexpr std::uint32_t kFirstControl = 0x00100100;  // | P
constexpr std::uint32_t kSecondSetup = 0x0209C000;   // | K
constexpr unsigned kBlocksShift = 10;
constexpr unsigned kTilesShift = 9;                  // (T - 1) << 9 | busy | P in the second control value
constexpr std::uint32_t kLastWordMask = 0x3F;

// The bootloader segment's file bytes, or why there is none.
Result<std::vector<std::byte>> bootloader_segment(const object_file::File& file) {
  std::optional<std::vector<std::byte>> taken;
  for (const object_file::Segment& segment : file.load_segments()) {
    if (segment.virtual_address != kBootloaderAddress || segment.memory_size == 0) continue;
    if (taken) return tl::unexpected(DriverError::invalid("multiple bootloader load segments"));
    auto data = file.segment_data(segment);
    if (!data) return tl::unexpected(DriverError(std::move(data.error())));
    taken.emplace(data->begin(), data->end());
  }
  if (!taken) return tl::unexpected(DriverError::invalid("missing bootloader segment"));
  return std::move(*taken);
}

}  // namespace

Result<Loader> Loader::create(const Device& device, std::span<const std::byte> bootloader_file) {
  auto file = object_file::File::parse(bootloader_file);
  if (!file) return tl::unexpected(DriverError(std::move(file.error())));
  auto image = bootloader_segment(*file);
  if (!image) return tl::unexpected(std::move(image.error()));
  if (image->size() > kBootloaderMaxBytes) {
    return tl::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  }
  // The autoloader needs at least one word to stream.
  if (image->empty()) return tl::unexpected(DriverError::invalid("empty bootloader segment"));
  const std::size_t blocks = (image->size() + kBootloaderBlockBytes - 1) / kBootloaderBlockBytes;
  image->resize(blocks * kBootloaderBlockBytes);
  return Loader(device, std::move(*image));
}

Result<void> Loader::install_bootloader(std::uint64_t tiles) const {
  assert(tiles >= 1);
  if (auto reset = device_->write_config(autoloader::kControl, 0); !reset) return reset;
  const std::size_t words = bootloader_.size() / kWordBytes;
  for (std::size_t i = 0; i < words; ++i) {
    auto word = read_u32(bootloader_, i * kWordBytes);
    if (!word) return tl::unexpected(std::move(word.error()));
    if (auto streamed = device_->write_config(autoloader::kDataPort, *word); !streamed) return streamed;
    if (i % kWordsPerDrain == kWordsPerDrain - 1) {
      if (auto drained = device_->read_config(autoloader::kControl); !drained) {
        return tl::unexpected(std::move(drained.error()));
      }
    }
  }

  const auto blocks = static_cast<std::uint32_t>(bootloader_.size() / kBootloaderBlockBytes);
  const std::uint32_t last_word = (static_cast<std::uint32_t>(words) - 1) & kLastWordMask;
  const auto tiles32 = static_cast<std::uint32_t>(tiles);
  const std::pair<std::uint32_t, std::uint32_t> phases[] = {
      {kFirstSetup | blocks << kBlocksShift, kFirstControl | last_word},
      {kSecondSetup | blocks, (tiles32 - 1) << kTilesShift | autoloader::kBusy | last_word},
  };
  for (const auto& [setup, control] : phases) {
    if (auto written = device_->write_config(autoloader::kSetup, setup); !written) return written;
    if (auto written = device_->write_config(autoloader::kControl, control); !written) return written;
    if (auto finished = device_->wait_autoloader(kAutoloaderTimeout); !finished) return finished;
  }
  return {};
}

}  // namespace ipu_driver
