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
// "{context()}: {the wait's own message}" and keeps no cause; the context is
// only built then, so a wait that succeeds allocates nothing.
template <class Context>
Result<void> wait_for_device(const Device& device, Context context) {
  auto waited = device.wait_mark(hsp::kMark, 0, kMarkTimeout);
  if (waited) return {};
  return tl::unexpected(DriverError::timeout(context() + ": " + waited.error().message()));
}

std::string fixed_context(const char* text) { return text; }

Result<void> check_first_address(const ipu_package::TileImage& tile) {
  const auto lowest = std::min_element(tile.segments.begin(), tile.segments.end(),
                                       [](const auto& a, const auto& b) { return a.address < b.address; });
  if (lowest != tile.segments.end() && lowest->address == kSecondaryLoaderAddress) return {};
  char text[96];
  std::snprintf(text, sizeof text, "tile %u does not begin at secondary-loader address 0x%x", tile.physical_tile,
                kSecondaryLoaderAddress);
  return tl::unexpected(DriverError::invalid(text));
}

// Frames one tile straight into the transport at `cursor` and records it in
// batch table entry `slot`; returns the cursor behind the tile's last frame.
// The image is built in the frames themselves, the same bytes the package's
// flat tile image holds: zero, then every segment's file bytes at its place
// (a validated application's segments lie inside their blobs and never
// overlap). Nothing is allocated unless the tile fails.
Result<std::size_t> place_tile(const ipu_package::Application& application, const ipu_package::TileImage& tile,
                               std::size_t slot, std::size_t cursor, std::span<std::byte> transport) {
  if (auto checked = check_first_address(tile); !checked) return tl::unexpected(std::move(checked.error()));
  // The image starts at the secondary-loader address, as checked above.
  const std::uint64_t length = tile.image_length();
  if (length == 0) return tl::unexpected(DriverError::invalid(frame::kEmptyImageText));
  const std::size_t frames = frame_count(length);
  if (frames > (transport.size() - cursor) / frame::kBytes) {
    return tl::unexpected(DriverError::invalid("tile batch exceeds transport"));
  }
  std::byte* entry = transport.data() + slot * transport::kTableEntryBytes;
  write_u32(entry, static_cast<std::uint32_t>(cursor));
  write_u32(entry + 4, static_cast<std::uint32_t>(frames));
  const std::span<std::byte> framed = transport.subspan(cursor, frames * frame::kBytes);
  write_frames(framed, tile.physical_tile);
  for (const auto& segment : tile.segments) {
    const auto& blob = application.blobs[segment.blob].bytes;
    const std::span<const std::byte> contents(blob.data(), blob.size());
    place_in_frames(framed, segment.address - kSecondaryLoaderAddress,
                    contents.subspan(segment.blob_offset, segment.file_size));
  }
  return cursor + framed.size();
}

// Writes batch `batch` into the transport, whose frames currently end at
// `written_end`, and hands it over; returns where this batch's frames end.
// Every byte before that end is written anew, and whatever the previous batch
// left beyond it is zeroed, so the device sees exactly this batch and zeros:
// the bytes a full zero fill before each batch would give, without the fill.
Result<std::size_t> hand_over_batch(const Device& device, const ipu_package::Application& application,
                                    std::size_t batch, std::size_t written_end, std::span<std::byte> transport) {
  std::size_t cursor = transport::kFirstFrameOffset;
  for (std::size_t slot = 0; slot < transport::kBatchTiles; ++slot) {
    const auto& tile = application.tiles[batch * transport::kBatchTiles + slot];
    auto next = place_tile(application, tile, slot, cursor, transport);
    if (!next) return tl::unexpected(std::move(next.error()));
    cursor = *next;
  }
  if (written_end > cursor) std::memset(transport.data() + cursor, 0, written_end - cursor);
  // The table and frames must be visible to the device before the mark is.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (auto marked = device.set_mark(kHandOverMark); !marked) return tl::unexpected(std::move(marked.error()));
  auto waited = wait_for_device(device, [batch] { return "bootloader batch " + std::to_string(batch); });
  if (!waited) return tl::unexpected(std::move(waited.error()));
  return cursor;
}

// Fills the transport with the execute sentinel and hands it over.
Result<void> hand_over_execute_sentinel(const Device& device, std::span<std::byte> transport) {
  std::memset(transport.data(), std::to_integer<int>(transport::kExecuteSentinelByte), transport.size());
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (auto idle = wait_for_device(device, [] { return fixed_context("before execute sentinel"); }); !idle) return idle;
  if (auto marked = device.set_mark(kHandOverMark); !marked) return marked;
  return wait_for_device(device, [] { return fixed_context("execute sentinel"); });
}

bool complete_batches(std::size_t tiles) {
  return tiles != 0 && tiles % transport::kBatchTiles == 0 && tiles <= transport::kMaxTiles;
}

}  // namespace

Result<void> Loader::load(const ipu_package::Application& application, std::uint32_t final_mark) const {
  if (auto valid = application.validate(); !valid) return tl::unexpected(DriverError(std::move(valid.error())));
  // Past validation nothing is allocated unless a step fails, so a load that
  // holds the device cannot run out of memory half-way. Should the failing
  // step's own error text not fit, the guard, the registration and the
  // transport still let go of the device as the exception passes.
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
  std::size_t written_end = transport::kFirstFrameOffset;  // a fresh mapping is all zero
  for (std::size_t batch = 0; batch < batches; ++batch) {
    auto handed = hand_over_batch(*device_, application, batch, written_end, bytes);
    if (!handed) return tl::unexpected(std::move(handed.error()));
    written_end = *handed;
  }
  if (auto handed = hand_over_execute_sentinel(*device_, bytes); !handed) return handed;
  const std::uint32_t mark = final_mark != 0 ? final_mark : static_cast<std::uint32_t>(batches);
  if (auto marked = device_->set_mark(mark); !marked) return marked;
  if (auto synced = wait_for_device(*device_, [] { return fixed_context("application initial sync"); }); !synced) {
    return synced;
  }
  if (auto restored = guard->restore_all(); !restored) return restored;
  registration.detach();
  return {};
}

}  // namespace ipu_driver
