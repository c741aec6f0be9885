/*
 * Checks and derives data from an in-memory application: its blobs, which are deduplicated by
 * SHA-256 digest, and its tiles, each a list of segments that place part of a blob at a tile
 * memory address. validate() enforces the tile and segment rules that the other methods lean on.
 * build_digest() folds every field into one hash in a fixed order. tile_image() lays out one
 * tile's segments as a flat byte image that starts at the tile's lowest address.
 */
#include "ipu_package/application.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "sha256.h"

namespace ipu_package {
namespace {

// A segment may end exactly at this value. For example, address 0xFFFFFF00 with memory_size 0xFF
// passes, while memory_size 0x100 gives 0x100000000 and fails.
constexpr std::uint64_t kAddressLimit = std::numeric_limits<std::uint32_t>::max();

std::string tile_text(std::string_view message, std::uint32_t physical_tile) {
  return std::string(message) + " " + std::to_string(physical_tile);
}

// The segment's end, address + memory_size, or nothing when it leaves the 32-bit address space.
std::optional<std::uint64_t> segment_end(const Segment& segment) {
  std::uint64_t end = std::uint64_t{segment.address} + segment.memory_size;
  if (end > kAddressLimit) return std::nullopt;
  return end;
}

// Whether blob_offset + file_size lies inside the segment's blob; the sum is
// never formed, so a huge offset cannot wrap around.
bool blob_range_fits(const Segment& segment, const std::vector<Blob>& blobs) {
  if (segment.blob >= blobs.size()) return false;
  std::uint64_t length = blobs[segment.blob].bytes.size();
  // Example: a 100-byte blob admits offset 90 with file_size 10 but not file_size 11. Offset 101
  // fails the first test, so the subtraction never wraps.
  return segment.blob_offset <= length && length - segment.blob_offset >= segment.file_size;
}

Result<void> check_segment(const Segment& segment, std::uint32_t physical_tile,
                           const std::vector<Blob>& blobs) {
  std::optional<std::uint64_t> end = segment_end(segment);
  // This is checked first, so *end below is known to be a real end that has not wrapped.
  if (!end) return tl::unexpected(PackageError::invalid("segment address overflow"));
  bool valid = segment.address >= kTileMemoryBase && *end <= kTileMemoryEnd &&
               segment.file_size <= segment.memory_size && blob_range_fits(segment, blobs);
  if (!valid) return tl::unexpected(PackageError::invalid(tile_text("invalid segment on tile", physical_tile)));
  return {};
}

// Sorted by start and then end, any overlap shows between neighbours.
bool segments_overlap(const std::vector<Segment>& segments) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  ranges.reserve(segments.size());
  for (const Segment& segment : segments) {
    // Empty segments occupy no addresses, so they may sit anywhere, even inside another segment.
    if (segment.memory_size == 0) continue;
    ranges.emplace_back(segment.address, std::uint64_t{segment.address} + segment.memory_size);
  }
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i) {
    // Ranges are half-open, so [0x100,0x200) followed by [0x200,0x280) touch without overlapping.
    // Checking neighbours is enough because the next range starts no later than any range after
    // it.
    if (ranges[i].first < ranges[i - 1].second) return true;
  }
  return false;
}

Result<void> check_tile(const TileImage& tile, const std::vector<Blob>& blobs) {
  for (const Segment& segment : tile.segments) {
    if (auto checked = check_segment(segment, tile.physical_tile, blobs); !checked) return checked;
  }
  if (segments_overlap(tile.segments)) {
    return tl::unexpected(PackageError::invalid(tile_text("overlapping segments on tile", tile.physical_tile)));
  }
  return {};
}

}  // namespace

// If a blob with the same SHA-256 digest already exists, its index is returned and the new bytes
// are dropped, so equal contents are stored once. The scan is linear in the number of blobs.
std::uint64_t Application::add_blob(std::vector<std::byte> bytes) {
  Digest digest = detail::sha256(bytes);
  for (size_t i = 0; i < blobs.size(); ++i) {
    if (blobs[i].digest == digest) return i;
  }
  blobs.push_back(Blob{digest, std::move(bytes)});
  return blobs.size() - 1;
}

Result<void> Application::validate() const {
  // An empty application fails first. After that, the first duplicate physical tile or the first
  // failing tile, in tile order, decides the error.
  if (tiles.empty()) return tl::unexpected(PackageError::invalid("application has no tiles"));
  std::unordered_set<std::uint32_t> seen;
  seen.reserve(tiles.size());
  for (const TileImage& tile : tiles) {
    if (!seen.insert(tile.physical_tile).second) {
      return tl::unexpected(PackageError::invalid(tile_text("duplicate physical tile", tile.physical_tile)));
    }
    if (auto checked = check_tile(tile, blobs); !checked) return checked;
  }
  return {};
}

Digest Application::build_digest() const {
  // Fields are hashed in a fixed order as fixed-width little-endian values, so reordering blobs,
  // tiles or segments changes the digest. Blob contents enter the hash only through their digests.
  detail::Sha256 hash;
  hash.update_le32(kSchemaVersion);
  hash.update(compiler_version);
  for (const Blob& blob : blobs) hash.update(blob.digest);
  for (const TileImage& tile : tiles) {
    hash.update_le32(tile.physical_tile);
    hash.update_le32(tile.entry_point);
    for (const Segment& segment : tile.segments) {
      hash.update_le32(segment.address);
      hash.update_le32(segment.memory_size);
      hash.update_le64(segment.blob);
      hash.update_le64(segment.blob_offset);
      hash.update_le32(segment.file_size);
      hash.update_le32(segment.flags);
    }
  }
  return hash.finish();
}

// This is the span from the lowest segment address to the furthest segment end, computed in 64
// bits. For example, segments at 0x1000 (size 0x100) and 0x1800 (size 0x40) give 0x840.
std::uint64_t TileImage::image_length() const {
  if (segments.empty()) return 0;
  std::uint32_t base = segments.front().address;
  for (const Segment& segment : segments) base = std::min(base, segment.address);
  std::uint64_t length = 0;
  for (const Segment& segment : segments) {
    length = std::max(length, std::uint64_t{segment.address} - base + segment.memory_size);
  }
  return length;
}

Result<std::vector<std::byte>> Application::tile_image(std::uint32_t physical_tile) const {
  auto tile = std::find_if(tiles.begin(), tiles.end(),
                           [&](const TileImage& t) { return t.physical_tile == physical_tile; });
  if (tile == tiles.end()) return tl::unexpected(PackageError::invalid(tile_text("unknown tile", physical_tile)));
  if (tile->segments.empty()) return tl::unexpected(PackageError::invalid("tile has no loadable segments"));

  std::uint32_t base = tile->segments.front().address;
  for (const Segment& segment : tile->segments) base = std::min(base, segment.address);
  const std::uint64_t length = tile->image_length();

  // The vector starts zeroed, so gaps between segments, and the part of each segment beyond
  // file_size, read as zero.
  std::vector<std::byte> image(length);
  for (const Segment& segment : tile->segments) {
    // Validated applications always pass these checks; they keep an
    // unvalidated one from reading or writing outside the blob and the image.
    std::uint64_t offset = segment.address - base;
    if (!blob_range_fits(segment, blobs) || segment.file_size > length - offset) continue;
    const ByteBuffer& bytes = blobs[segment.blob].bytes;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(segment.blob_offset), segment.file_size,
                image.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  return image;
}

}  // namespace ipu_package
