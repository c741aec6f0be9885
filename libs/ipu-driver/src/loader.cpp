// Loading an application: the bootloader, then the tile images in batches
// through the host transport, the execute sentinel and the final mark.
#include "ipu_driver/loader.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "ipu_driver/exchange-buffer-guard.h"
#include "ipu_driver/hsp-registers.h"
#include "ipu_driver/little-endian.h"
#include "ipu_driver/mapped-buffer.h"
#include "ipu_driver/tile-frames.h"

namespace ipu_driver {
namespace {

// The mark that hands over a batch or the execute sentinel.
constexpr std::uint32_t kHandOverMark = 1;

// The transport's registration with the driver. A load that fails after
// registering detaches it too, so the driver never keeps a buffer that is
// about to be unmapped.
class Registration {
 public:
  explicit Registration(const Device& device) : device_(&device) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { detach(); }

  void detach() {
    if (device_ != nullptr) device_->detach_buffer(transport::kHostBufferIndex);
    device_ = nullptr;
  }

 private:
  const Device* device_;
};

// Waits for the device to return the mark register to 0. A failure reads
// "{context}: {the wait's own message}" and keeps no cause.
Result<void> wait_for_device(const Device& device, std::string_view context) {
  auto waited = device.wait_mark(hsp::kMark, 0, kMarkTimeout);
  if (waited) return {};
  return tl::unexpected(DriverError::timeout(std::string(context) + ": " + waited.error().message()));
}

Result<void> check_first_address(const ipu_package::TileImage& tile) {
  const auto lowest = std::min_element(tile.segments.begin(), tile.segments.end(),
                                       [](const auto& a, const auto& b) { return a.address < b.address; });
  if (lowest != tile.segments.end() && lowest->address == kSecondaryLoaderAddress) return {};
  char text[96];
  std::snprintf(text, sizeof text, "tile %u does not begin at secondary-loader address 0x%x", tile.physical_tile,
                kSecondaryLoaderAddress);
  return tl::unexpected(DriverError::invalid(text));
}

// Frames one tile into the transport at `cursor` and records it in batch
// table entry `slot`. Returns the cursor behind the tile's last frame.
Result<std::size_t> place_tile(const ipu_package::Application& application, const ipu_package::TileImage& tile,
                               std::size_t slot, std::size_t cursor, std::span<std::byte> transport) {
  if (auto checked = check_first_address(tile); !checked) return tl::unexpected(std::move(checked.error()));
  auto image = application.tile_image(tile.physical_tile);
  if (!image) return tl::unexpected(DriverError(std::move(image.error())));
  auto framed = frame_tile(tile.physical_tile, *image);
  if (!framed) return tl::unexpected(std::move(framed.error()));
  if (framed->size() > transport.size() - cursor) {
    return tl::unexpected(DriverError::invalid("tile batch exceeds transport"));
  }
  std::byte* entry = transport.data() + slot * transport::kTableEntryBytes;
  write_u32(entry, static_cast<std::uint32_t>(cursor));
  write_u32(entry + 4, static_cast<std::uint32_t>(framed->size() / frame::kBytes));
  std::memcpy(transport.data() + cursor, framed->data(), framed->size());
  return cursor + framed->size();
}

// Writes batch `batch` into the transport and hands it over.
Result<void> hand_over_batch(const Device& device, const ipu_package::Application& application, std::size_t batch,
                             std::span<std::byte> transport) {
  std::memset(transport.data(), 0, transport.size());
  std::size_t cursor = transport::kFirstFrameOffset;
  for (std::size_t slot = 0; slot < transport::kBatchTiles; ++slot) {
    const auto& tile = application.tiles[batch * transport::kBatchTiles + slot];
    auto next = place_tile(application, tile, slot, cursor, transport);
    if (!next) return tl::unexpected(std::move(next.error()));
    cursor = *next;
  }
  // The table and frames must be visible to the device before the mark is.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (auto marked = device.set_mark(kHandOverMark); !marked) return marked;
  return wait_for_device(device, "bootloader batch " + std::to_string(batch));
}

// Fills the transport with the execute sentinel and hands it over.
Result<void> hand_over_execute_sentinel(const Device& device, std::span<std::byte> transport) {
  std::memset(transport.data(), std::to_integer<int>(transport::kExecuteSentinelByte), transport.size());
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (auto idle = wait_for_device(device, "before execute sentinel"); !idle) return idle;
  if (auto marked = device.set_mark(kHandOverMark); !marked) return marked;
  return wait_for_device(device, "execute sentinel");
}

bool complete_batches(std::size_t tiles) {
  return tiles != 0 && tiles % transport::kBatchTiles == 0 && tiles <= transport::kMaxTiles;
}

}  // namespace

Result<void> Loader::load(const ipu_package::Application& application, std::uint32_t final_mark) const {
  if (auto valid = application.validate(); !valid) return tl::unexpected(DriverError(std::move(valid.error())));
  const std::size_t tiles = application.tiles.size();
  if (!complete_batches(tiles)) return tl::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  if (auto installed = install_bootloader(tiles); !installed) return installed;
  if (auto written = device_->write_config(hsp::kHostControl, hsp::kHostControlLoad); !written) return written;

  // Destroyed in reverse: the guard restores the registers, the driver lets
  // go of the transport, and only then is the transport unmapped.
  auto transport = MappedBuffer::create(transport::kBytes);
  if (!transport) return tl::unexpected(std::move(transport.error()));
  if (auto attached = device_->attach_buffer(transport::kHostBufferIndex, transport->data(), transport->size());
      !attached) {
    return attached;
  }
  Registration registration(*device_);
  auto guard = ExchangeBufferGuard::create(*device_);
  if (!guard) return tl::unexpected(std::move(guard.error()));
  if (auto restored = guard->restore_primary(); !restored) return restored;

  const std::span<std::byte> bytes = transport->bytes_mut();
  const std::size_t batches = tiles / transport::kBatchTiles;
  for (std::size_t batch = 0; batch < batches; ++batch) {
    if (auto handed = hand_over_batch(*device_, application, batch, bytes); !handed) return handed;
  }
  if (auto handed = hand_over_execute_sentinel(*device_, bytes); !handed) return handed;
  const std::uint32_t mark = final_mark != 0 ? final_mark : static_cast<std::uint32_t>(batches);
  if (auto marked = device_->set_mark(mark); !marked) return marked;
  if (auto synced = wait_for_device(*device_, "application initial sync"); !synced) return synced;
  if (auto restored = guard->restore_all(); !restored) return restored;
  registration.detach();
  return {};
}

}  // namespace ipu_driver
