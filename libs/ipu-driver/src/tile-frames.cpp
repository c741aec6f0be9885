#include "ipu_driver/tile-frames.h"

#include <algorithm>
#include <cstring>

#include "ipu_driver/little-endian.h"

namespace ipu_driver {

Result<std::vector<std::byte>> frame_tile(std::uint32_t physical_tile, std::span<const std::byte> image) {
  if (image.empty()) return tl::unexpected(DriverError::invalid("cannot frame empty tile image"));
  const std::size_t frames = (image.size() + frame::kPayloadBytes - 1) / frame::kPayloadBytes;
  std::vector<std::byte> framed(frames * frame::kBytes);
  for (std::size_t k = 0; k < frames; ++k) {
    std::byte* out = framed.data() + k * frame::kBytes;
    const bool last = k + 1 == frames;
    write_u32(out + frame::kIndexOffset, static_cast<std::uint32_t>(k));
    write_u32(out + frame::kTileOffset, physical_tile);
    write_u32(out + frame::kFlagsOffset, last ? frame::kLastFrameFlag : 0);
    const std::size_t start = k * frame::kPayloadBytes;
    const std::size_t length = std::min(frame::kPayloadBytes, image.size() - start);
    std::memcpy(out + frame::kPayloadOffset, image.data() + start, length);
    std::fill(out + frame::kTrailerOffset, out + frame::kBytes, frame::kTrailerByte);
  }
  return framed;
}

}  // namespace ipu_driver
