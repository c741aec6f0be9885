// The transport format of tile images: how one tile's memory image is cut
// into 1 KiB frames, and how a loader batch lays its frames out behind a
// batch table in the host transport buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ipu_driver/error.h"

namespace ipu_driver {

namespace frame {

inline constexpr std::size_t kBytes = 1024;
inline constexpr std::size_t kPayloadBytes = 992;     // image bytes carried per frame
inline constexpr std::size_t kIndexOffset = 0;        // u32: frame number within the tile
inline constexpr std::size_t kTileOffset = 4;         // u32: physical tile
inline constexpr std::size_t kFlagsOffset = 8;        // u32
inline constexpr std::size_t kReservedOffset = 12;    // u32: 0
inline constexpr std::size_t kPayloadOffset = 16;
inline constexpr std::size_t kTrailerOffset = 1008;   // 16 bytes of 0xFF
inline constexpr std::uint32_t kLastFrameFlag = 0x08000000;
inline constexpr std::byte kTrailerByte{0xFF};
inline constexpr char kEmptyImageText[] = "cannot frame empty tile image";

}  // namespace frame

namespace transport {

inline constexpr std::uint64_t kBytes = 0x2842000;    // 42,213,376
inline constexpr std::uint32_t kHostBufferIndex = 0;
inline constexpr std::size_t kBatchTiles = 64;        // tiles handed over per loader batch
inline constexpr std::size_t kMaxTiles = 2048;
inline constexpr std::size_t kTableEntryBytes = 8;    // u32 offset of the first frame, u32 frame count
inline constexpr std::size_t kFirstFrameOffset = 0x1000;
inline constexpr std::byte kExecuteSentinelByte{0xFF};

}  // namespace transport

// The tile's image as ceil(L / 992) frames of 1024 bytes, back to back. An
// empty image is the Invalid error "cannot frame empty tile image".
[[nodiscard]] Result<std::vector<std::byte>> frame_tile(std::uint32_t physical_tile, std::span<const std::byte> image);

// Framing in place, for a caller that owns the memory the frames go to (the
// loader frames straight into the transport and allocates nothing):

// ceil(image_bytes / 992): the frames an image of that many bytes takes.
std::size_t frame_count(std::uint64_t image_bytes);

// Writes every byte of `frames` (a whole number of frames): each frame's
// header and trailer for `physical_tile`, and a zero payload, so the image
// bytes can be placed afterwards in any order.
void write_frames(std::span<std::byte> frames, std::uint32_t physical_tile);

// Copies `bytes`, which belong at `image_offset` of the tile's image, into
// the payloads of `frames`. The frames must be long enough to hold them.
void place_in_frames(std::span<std::byte> frames, std::uint64_t image_offset, std::span<const std::byte> bytes);

}  // namespace ipu_driver
