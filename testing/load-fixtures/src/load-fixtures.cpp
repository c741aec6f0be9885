/*
 * Builds loader inputs in code. Each tile's segments are windows into one pseudo-random blob,
 * starting kTileStride bytes apart. The bootloader is a one-segment executable, and configuration
 * images are a magic string followed by little-endian words.
 */
#include "qtest/load-fixtures.h"

#include "qtest/elf-builder.h"

namespace qtest {
namespace {

constexpr std::uint32_t kFirstAddress = 0x4C014;
// Chosen by position mod 5: position 7 gets 993 bytes.
constexpr std::size_t kImageLengths[] = {1, 992, 993, 3000, 16692};
// Equals the largest entry of kImageLengths, so the blob is long enough for any tile's first
// window.
constexpr std::size_t kLongestImage = 16692;
constexpr std::size_t kTileStride = 8;  // bytes between neighbouring tiles' windows into the blob
constexpr std::uint32_t kSecondSegmentGap = 0x100;
// In a non-crossing second segment this gives 16 file bytes followed by 16 zero bytes.
constexpr std::uint32_t kSecondSegmentBytes = 0x20;  // half of them file bytes, the rest zero
// Every other second segment carries more file bytes than a frame holds:
// starting part-way into a frame, it runs across the frame's end.
constexpr std::uint32_t kCrossingFileBytes = 1200;

// Deterministic bytes that do not repeat within any window a tile takes.
std::vector<std::byte> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::byte> bytes(size);
  std::uint32_t state = seed;
  for (auto& byte : bytes) {
    // This is a linear congruential step. Only the top byte is kept, because the low bits of such
    // a generator repeat with short periods.
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::byte>(state >> 24);
  }
  return bytes;
}

ipu_package::TileImage tile_at(std::size_t position, std::size_t tiles) {
  ipu_package::TileImage tile;
  // With 4 tiles, position 0 becomes physical tile 3 and position 3 becomes tile 0.
  tile.physical_tile = static_cast<std::uint32_t>(tiles - 1 - position);
  const auto length = static_cast<std::uint32_t>(kImageLengths[position % std::size(kImageLengths)]);
  ipu_package::Segment first{kFirstAddress, length, 0, position * kTileStride, length, 5};
  // Positions 0, 3, 6, 9 and so on get a second segment, and positions 3, 9, 15 and so on cross a
  // frame. At position 3 the length is 3000, so the second segment starts at 0x4C014 + 3000 +
  // 0x100 with 1200 file bytes, 1216 bytes in all, and blob offset 25.
  if (position % 3 == 0) {
    const bool crossing = position % 6 == 3;
    const std::uint32_t file_bytes = crossing ? kCrossingFileBytes : kSecondSegmentBytes / 2;
    ipu_package::Segment second{kFirstAddress + length + kSecondSegmentGap, file_bytes + kSecondSegmentBytes / 2, 0,
                                position * kTileStride + 1, file_bytes, 5};
    // The second segment is listed first, so list order differs from address order.
    tile.segments = {second, first};
  } else {
    tile.segments = {first};
  }
  return tile;
}

}  // namespace

ipu_package::Application loader_application(std::size_t tiles) {
  ipu_package::Application application;
  // The size covers the last window start, the longest image and the second-segment room: 10 tiles
  // give 16692 + 32 + 80 = 16804 bytes.
  application.add_blob(pattern(kLongestImage + kSecondSegmentBytes + tiles * kTileStride, 0x5EED));
  for (std::size_t position = 0; position < tiles; ++position) application.tiles.push_back(tile_at(position, tiles));
  application.entry_points.push_back({"worker-gang-test", 0});
  return application;
}

std::vector<std::byte> bootloader_image(std::size_t size) {
  std::vector<std::byte> image(size);
  // i % 251 + 1 runs from 1 to 251, so no byte is zero.
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::byte>(i % 251 + 1);
  return image;
}

std::vector<std::byte> bootloader_file(std::span<const std::byte> image) {
  ElfBuilder builder;
  builder.file_type(elf::kTypeExec);
  builder.add_segment({.virtual_address = 0x4C000,
                       .physical_address = 0x4C000,
                       .contents = std::vector<std::byte>(image.begin(), image.end())});
  return builder.build();
}

std::vector<std::byte> configuration_image(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
  std::vector<std::byte> bytes;
  // Eight magic bytes, including the trailing NUL.
  for (char c : {'I', 'P', 'U', 'C', 'F', 'G', '1', '\0'}) bytes.push_back(static_cast<std::byte>(c));
  auto put = [&bytes](std::uint32_t value) {
    // Little-endian, so one entry makes a 20-byte image: 8 magic bytes, then count 01 00 00 00,
    // then offset and value.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
  };
  put(static_cast<std::uint32_t>(entries.size()));
  for (const auto& [offset, value] : entries) {
    put(offset);
    put(value);
  }
  return bytes;
}

}  // namespace qtest
