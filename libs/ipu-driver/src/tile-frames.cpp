/*
 * Splits a tile image into fixed-size frames. Each frame holds an index, the physical tile, a
 * flags word that carries the last-frame flag only on the final frame, a reserved zero, a payload
 * and a trailer fill. write_frames lays down every header with a zeroed payload first, and
 * place_in_frames then copies image bytes into the payloads at image offsets, across frame
 * boundaries. frame_tile runs both steps over a whole image in a new vector, so payload bytes the
 * image does not cover stay zero.
 */
#include "ipu_driver/tile-frames.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "ipu_driver/little-endian.h"

namespace ipu_driver {

std::size_t frame_count(std::uint64_t image_bytes) {
  // Rounded-up division: an image of one payload plus one byte needs 2 frames, and 0 bytes needs 0
  // frames.
  return static_cast<std::size_t>((image_bytes + frame::kPayloadBytes - 1) / frame::kPayloadBytes);
}

void write_frames(std::span<std::byte> frames, std::uint32_t physical_tile) {
  assert(frames.size() % frame::kBytes == 0);
  const std::size_t count = frames.size() / frame::kBytes;
  for (std::size_t k = 0; k < count; ++k) {
    std::byte* out = frames.data() + k * frame::kBytes;
    write_u32(out + frame::kIndexOffset, static_cast<std::uint32_t>(k));
    write_u32(out + frame::kTileOffset, physical_tile);
    // When count is 1, frame 0 is both the first frame and the flagged last one.
    write_u32(out + frame::kFlagsOffset, k + 1 == count ? frame::kLastFrameFlag : 0);
    write_u32(out + frame::kReservedOffset, 0);
    std::memset(out + frame::kPayloadOffset, 0, frame::kPayloadBytes);
    std::fill(out + frame::kTrailerOffset, out + frame::kBytes, frame::kTrailerByte);
  }
}

void place_in_frames(std::span<std::byte> frames, std::uint64_t image_offset, std::span<const std::byte> bytes) {
  assert(image_offset + bytes.size() <= frames.size() / frame::kBytes * frame::kPayloadBytes);
  // An image offset of one payload plus 5 lands in frame 1 at byte 5 of its payload. The first
  // copy fills only what is left of that payload, and every later copy starts at payload byte 0.
  auto frame_index = static_cast<std::size_t>(image_offset / frame::kPayloadBytes);
  auto within = static_cast<std::size_t>(image_offset % frame::kPayloadBytes);
  while (!bytes.empty()) {
    const std::size_t length = std::min(bytes.size(), frame::kPayloadBytes - within);
    std::memcpy(frames.data() + frame_index * frame::kBytes + frame::kPayloadOffset + within, bytes.data(), length);
    bytes = bytes.subspan(length);
    ++frame_index;
    within = 0;
  }
}

Result<std::vector<std::byte>> frame_tile(std::uint32_t physical_tile, std::span<const std::byte> image) {
  // An empty image would give zero frames, so no frame would carry the last-frame flag.
  if (image.empty()) return tl::unexpected(DriverError::invalid(frame::kEmptyImageText));
  std::vector<std::byte> framed(frame_count(image.size()) * frame::kBytes);
  write_frames(framed, physical_tile);
  place_in_frames(framed, 0, image);
  return framed;
}

}  // namespace ipu_driver
