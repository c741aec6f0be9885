/*
 * Checks Application's blob store, validation rules, build digest and tile image layout against
 * fixed expected values. add_blob deduplicates by digest and returns blob indexes. validate runs
 * over tables of tiles built with the tile and segment helpers on 64-byte blobs, and it must leave
 * the application unchanged. build_digest is compared with SHA-256 of a byte string laid out by
 * hand, then edited field by field to see which fields it covers. tile_image is checked on
 * validated layouts and on an unvalidated one whose ranges reach outside blob and image.
 */
#include "ipu_package/application.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>

#include "package-test-support.h"

namespace ipu_package {
namespace {

using testing_support::from_hex;
using testing_support::hex;

// Byte i is start + i, cut to 8 bits by the std::byte conversion, so counting_bytes(3, 255) gives
// FF 00 01; different starts give blobs of different content.
std::vector<std::byte> counting_bytes(size_t size, int start) {
  std::vector<std::byte> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>(start + static_cast<int>(i));
  return bytes;
}

// Indexes follow first insertion: repeated content answers 0 without growing blobs, and the empty
// blob counts as content of its own at index 1.
TEST(AddBlob, KeepsOneBlobPerContentAndCountsUp) {
  Application application;
  EXPECT_EQ(application.add_blob(from_hex("616263")), 0u);
  EXPECT_EQ(application.add_blob({}), 1u);
  EXPECT_EQ(application.add_blob(from_hex("616263")), 0u);
  EXPECT_EQ(application.add_blob(from_hex("00")), 2u);
  ASSERT_EQ(application.blobs.size(), 3u);
  EXPECT_EQ(hex(application.blobs[0].digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(application.blobs[1].digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(application.blobs[0].bytes, from_hex("616263"));
}

// The copy pushed straight into blobs skips deduplication; add_blob must still answer with the
// lowest matching index and add nothing.
TEST(AddBlob, ReturnsFirstOfSeveralBlobsWithTheSameDigest) {
  Application application;
  application.add_blob(from_hex("01"));
  application.blobs.push_back(application.blobs[0]);  // as a read package may hold them
  EXPECT_EQ(application.add_blob(from_hex("01")), 0u);
  EXPECT_EQ(application.blobs.size(), 2u);
}

TEST(DefaultApplication, HasCompilerVersionAndNothingElse) {
  Application application;
  EXPECT_EQ(application.compiler_version, "0.1.0");
  EXPECT_TRUE(application.blobs.empty() && application.tiles.empty() && application.inputs.empty() &&
              application.outputs.empty() && application.weights.empty() && application.entry_points.empty());
  EXPECT_EQ(application.host_exchange, (HostExchange{0, 0, 0, {}, {}, {}}));
}

// Each case's blobs are 64 bytes long.
struct ValidateCase {
  const char* name;
  // Blobs added before validating, each 64 bytes, so blob indexes 0 to blob_count - 1 are valid
  // and the blob range limit is 64.
  size_t blob_count;
  std::vector<TileImage> tiles;
  std::string error;  // empty: validate passes
};

// Lets gtest print a failing parameter by its case name only.
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

// Builds a tile with the given physical number, the given segments and zero for every other scalar
// field.
TileImage tile(std::uint32_t number, std::vector<Segment> segments) { return TileImage{number, 0, 0, 0, segments}; }
// The arguments come in a different order from Segment's fields. file_size moves to fifth place in
// the aggregate, and flags is always 0.
Segment segment(std::uint32_t address, std::uint32_t memory_size, std::uint32_t file_size = 0,
                std::uint64_t blob = 0, std::uint64_t blob_offset = 0) {
  return Segment{address, memory_size, blob, blob_offset, file_size, 0};
}

// These cases accept tile memory from 0x4C000 up to 0xE8000, end excluded: 0x4BFFF fails, and
// 0xE7F00 + 0x100 ends exactly at the limit and passes. 0xFFFFFF00 + 0xFF fits in 32 bits, so that
// case is not an overflow but is still outside tile memory. A blob range must fit in 64 bytes:
// offset 56 plus 8 passes, 57 fails, and an offset of 2^64 - 1 must not wrap. The last case shows
// that a tile's invalid segment is reported even when an overlap comes earlier in its list.
const ValidateCase kValidateCases[] = {
    {"NoTiles", 1, {}, "invalid package: application has no tiles"},
    {"TileWithoutSegments", 0, {tile(0, {})}, ""},
    {"DuplicateTile", 1, {tile(5, {}), tile(6, {}), tile(5, {})}, "invalid package: duplicate physical tile 5"},
    {"EarlierTileCheckedBeforeDuplicate", 1, {tile(5, {segment(0x4B000, 4)}), tile(5, {})},
     "invalid package: invalid segment on tile 5"},
    {"AddressOverflow", 1, {tile(1, {segment(0xFFFFFF00, 0x200)})}, "invalid package: segment address overflow"},
    {"EndAtAddressLimitIsNoOverflow", 1, {tile(1, {segment(0xFFFFFF00, 0xFF)})},
     "invalid package: invalid segment on tile 1"},
    {"BelowTileMemory", 1, {tile(2, {segment(0x4BFFF, 1)})}, "invalid package: invalid segment on tile 2"},
    {"AtTileMemoryBase", 1, {tile(2, {segment(0x4C000, 1)})}, ""},
    {"EndingAtTileMemoryEnd", 1, {tile(2, {segment(0xE7F00, 0x100)})}, ""},
    {"EndingPastTileMemoryEnd", 1, {tile(2, {segment(0xE7F00, 0x101)})}, "invalid package: invalid segment on tile 2"},
    {"ZeroSizeAtTileMemoryEnd", 1, {tile(2, {segment(0xE8000, 0)})}, ""},
    {"FileSizeAboveMemorySize", 1, {tile(3, {segment(0x4C000, 8, 16)})}, "invalid package: invalid segment on tile 3"},
    {"FileSizeEqualToMemorySize", 1, {tile(3, {segment(0x4C000, 16, 16)})}, ""},
    {"BlobIndexEqualsBlobCount", 2, {tile(4, {segment(0x4C000, 8, 0, 2)})}, "invalid package: invalid segment on tile 4"},
    {"NoBlobs", 0, {tile(4, {segment(0x4C000, 8)})}, "invalid package: invalid segment on tile 4"},
    {"BlobRangeEndingAtBlobEnd", 1, {tile(6, {segment(0x4C000, 8, 8, 0, 56)})}, ""},
    {"BlobRangePastBlobEnd", 1, {tile(6, {segment(0x4C000, 8, 8, 0, 57)})}, "invalid package: invalid segment on tile 6"},
    {"ZeroSizeAtBlobEnd", 1, {tile(6, {segment(0x4C000, 0, 0, 0, 64)})}, ""},
    {"ZeroSizePastBlobEnd", 1, {tile(6, {segment(0x4C000, 0, 0, 0, 65)})}, "invalid package: invalid segment on tile 6"},
    {"BlobOffsetWrapsAround", 1, {tile(6, {segment(0x4C000, 8, 1, 0, 0xFFFFFFFFFFFFFFFF)})},
     "invalid package: invalid segment on tile 6"},
    {"TouchingSegments", 1, {tile(7, {segment(0x4C000, 0x100), segment(0x4C100, 0x100)})}, ""},
    {"OverlapByOneByte", 1, {tile(7, {segment(0x4C000, 0x100), segment(0x4C0FF, 0x100)})},
     "invalid package: overlapping segments on tile 7"},
    {"OverlapListedInReverse", 1, {tile(7, {segment(0x4C0FF, 0x100), segment(0x4C000, 0x100)})},
     "invalid package: overlapping segments on tile 7"},
    {"SameRangeTwice", 1, {tile(7, {segment(0x50000, 0x10), segment(0x50000, 0x10)})},
     "invalid package: overlapping segments on tile 7"},
    {"OverlapHiddenBehindContainedSegment", 1,
     {tile(7, {segment(0x4C000, 0x1000), segment(0x4C010, 0x10), segment(0x4C800, 0x10)})},
     "invalid package: overlapping segments on tile 7"},
    {"ZeroSizeInsideAnotherSegment", 1, {tile(7, {segment(0x4C000, 0x100), segment(0x4C080, 0)})}, ""},
    {"OverlapReportedAfterEverySegmentPassed", 1,
     {tile(8, {segment(0x4C000, 0x100), segment(0x4C000, 0x100), segment(0x4B000, 1)})},
     "invalid package: invalid segment on tile 8"},
};

class ValidateTest : public testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTest, ChecksPackageRulesInOrder) {
  Application application;
  // Distinct starts give each blob its own digest, so add_blob gives each a new index instead of
  // folding them into index 0.
  for (size_t i = 0; i < GetParam().blob_count; ++i) application.add_blob(counting_bytes(64, static_cast<int>(i)));
  application.tiles = GetParam().tiles;
  // The copy compared afterwards shows that validate never edits the application, whether it
  // passes or fails.
  Application before = application;
  Result<void> result = application.validate();
  EXPECT_EQ(application, before);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return;
  }
  ASSERT_FALSE(result.has_value());
  // Every rule in the table fails with kind Invalid, so only the message tells the cases apart.
  EXPECT_EQ(result.error().kind(), PackageError::Kind::Invalid);
  EXPECT_EQ(result.error().message(), GetParam().error);
}

// Test names come from the case names, so each name must be unique and a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(All, ValidateTest, testing::ValuesIn(kValidateCases),
                         [](const auto& p) { return std::string(p.param.name); });

// One-shot OpenSSL SHA256 writes 32 bytes into digest, so Digest must hold at least that many.
Digest sha256_of(const std::vector<std::byte>& bytes) {
  Digest digest;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

TEST(BuildDigest, OfDefaultApplicationCoversVersionAndCompilerOnly) {
  EXPECT_EQ(hex(Application{}.build_digest()), "dd401af39534d58cb61c0334dbaba94862ba9dc51e2075b3a65c9bc39e4cdc67");
}

// The expected layout has no counts, lengths or terminators. A leading 32-bit value 1 comes first,
// then the compiler version's raw text. Next come the 32-byte digest of each blob, while blob
// bytes are left out. Each tile then adds its first two fields as little-endian u32, so 0x01020304
// becomes 04030201. Each segment adds address and memory_size as u32, blob and blob_offset as u64,
// and file_size and flags as u32. The tile values 0x11 and 0x22 never appear, and the segmentless
// tile adds only its two words.
TEST(BuildDigest, HashesFieldsLittleEndianWithoutSeparators) {
  Application application;
  application.compiler_version = "c";
  application.blobs = {Blob{Digest{std::byte{0xAA}}, {}}, Blob{Digest{std::byte{0xBB}}, {std::byte{1}}}};
  application.tiles = {
      TileImage{0x01020304, 0x0A0B0C0D, 0x11, 0x22,
                {Segment{0x4C014, 0x100, 1, 0x0102030405060708, 0x80, 5}, Segment{0x50000, 0, 0, 0, 0, 0}}},
      TileImage{9, 8, 0, 0, {}},
  };
  std::vector<std::byte> expected = from_hex(
      "01000000 63"
      "aa00000000000000000000000000000000000000000000000000000000000000"
      "bb00000000000000000000000000000000000000000000000000000000000000"
      "04030201 0d0c0b0a"
      "14c00400 00010000 0100000000000000 0807060504030201 80000000 05000000"
      "00000500 00000000 0000000000000000 0000000000000000 00000000 00000000"
      "09000000 08000000");
  EXPECT_EQ(application.build_digest(), sha256_of(expected));
}

// changes_digest says whether the edit must move the build digest or leave it as it was.
struct DigestChange {
  const char* name;
  std::function<void(Application&)> change;
  bool changes_digest;
};

void PrintTo(const DigestChange& c, std::ostream* os) { *os << c.name; }

// One 32-byte blob and one tile with one segment, so every field the edits below touch exists.
Application digest_subject() {
  Application application;
  application.add_blob(counting_bytes(32, 0));
  application.tiles = {TileImage{1, 0x4C014, 0, 0x52020, {Segment{0x4C014, 0x100, 0, 0, 0x20, 5}}}};
  return application;
}

// Blob content reaches the digest only through the stored digest field: flipping a byte of bytes
// without recomputing digest leaves the build digest unchanged.
const DigestChange kDigestChanges[] = {
    {"Address", [](Application& a) { a.tiles[0].segments[0].address += 1; }, true},
    {"MemorySize", [](Application& a) { a.tiles[0].segments[0].memory_size += 1; }, true},
    {"BlobIndex", [](Application& a) { a.tiles[0].segments[0].blob += 1; }, true},
    {"BlobOffset", [](Application& a) { a.tiles[0].segments[0].blob_offset += 1; }, true},
    {"FileSize", [](Application& a) { a.tiles[0].segments[0].file_size += 1; }, true},
    {"Flags", [](Application& a) { a.tiles[0].segments[0].flags += 1; }, true},
    {"PhysicalTile", [](Application& a) { a.tiles[0].physical_tile += 1; }, true},
    {"EntryPoint", [](Application& a) { a.tiles[0].entry_point += 1; }, true},
    {"BlobDigest", [](Application& a) { a.blobs[0].digest[31] ^= std::byte{1}; }, true},
    {"CompilerVersion", [](Application& a) { a.compiler_version = "0.1.1"; }, true},
    {"BlobBytesAlone", [](Application& a) { a.blobs[0].bytes[0] ^= std::byte{1}; }, false},
    {"CommandAddress", [](Application& a) { a.tiles[0].command_address += 1; }, false},
    {"DiagnosticAddress", [](Application& a) { a.tiles[0].diagnostic_address += 1; }, false},
    {"Bindings", [](Application& a) { a.inputs.push_back(Binding{"x", "f32", {1}, {}}); }, false},
    {"HostExchange", [](Application& a) { a.host_exchange.startup_mark = 7; }, false},
    {"EntryPoints", [](Application& a) { a.entry_points.push_back(EntryPoint{"main", 1}); }, false},
};

class BuildDigestChangeTest : public testing::TestWithParam<DigestChange> {};

TEST_P(BuildDigestChangeTest, FollowsOnlyCoveredFields) {
  Application application = digest_subject();
  Digest before = application.build_digest();
  GetParam().change(application);
  // Comparing the inequality with the flag checks both directions: covered fields must move the
  // digest, and the rest must not.
  EXPECT_EQ(application.build_digest() != before, GetParam().changes_digest);
}

INSTANTIATE_TEST_SUITE_P(All, BuildDigestChangeTest, testing::ValuesIn(kDigestChanges),
                         [](const auto& p) { return std::string(p.param.name); });

// Blob 0 holds the bytes 0x00, 0x01, ... 0xFF.
struct TileImageCase {
  const char* name;
  std::vector<Segment> segments;
  std::vector<std::byte> expected;
};

void PrintTo(const TileImageCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::byte> concat(std::initializer_list<std::vector<std::byte>> parts) {
  std::vector<std::byte> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The image spans from the lowest segment start, zero-size segments included, to the highest
// segment end. Gaps, and memory past file_size, stay zero. In the first case, 0x80 bytes are
// copied at 0x4C014, the second segment sits 0x1EC further on with blob bytes 0x80 to 0x8F, and
// the image is 0x1FC bytes. In the last case the image runs from 0x4C014 to 0x50000, which is
// 0x3FEC bytes.
const TileImageCase kTileImageCases[] = {
    {"GapBetweenSegmentsStaysZero",
     {segment(0x4C014, 0x100, 0x80, 0, 0), segment(0x4C014 + 0x1EC, 0x10, 0x10, 0, 0x80)},
     concat({counting_bytes(0x80, 0), std::vector<std::byte>(0x1EC - 0x80), counting_bytes(0x10, 0x80)})},
    {"ListedOutOfOrder",
     {segment(0x4C020, 4, 4, 0, 8), segment(0x4C010, 4, 2, 0, 0)},
     concat({counting_bytes(2, 0), std::vector<std::byte>(14), counting_bytes(4, 8)})},
    {"ZeroSizeBelowMovesBase",
     {segment(0x4C014, 4, 4, 0, 0), segment(0x4C000, 0)},
     concat({std::vector<std::byte>(0x14), counting_bytes(4, 0)})},
    {"ZeroSizeAboveStretchesImage",
     {segment(0x4C014, 0x100, 0x10, 0, 0), segment(0x50000, 0)},
     concat({counting_bytes(0x10, 0), std::vector<std::byte>(0x3FEC - 0x10)})},
};

class TileImageTest : public testing::TestWithParam<TileImageCase> {};

TEST_P(TileImageTest, LaysSegmentsOutFromLowestAddress) {
  Application application;
  application.add_blob(counting_bytes(256, 0));
  // Tile 4 lies elsewhere at 0x60000, so a correct image of tile 9 must leave its segment out.
  application.tiles = {tile(4, {segment(0x60000, 1, 1)}), tile(9, GetParam().segments)};
  ASSERT_TRUE(application.validate().has_value());
  Result<std::vector<std::byte>> image = application.tile_image(9);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(*image, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(All, TileImageTest, testing::ValuesIn(kTileImageCases),
                         [](const auto& p) { return std::string(p.param.name); });

// No validate call is made; an unknown tile and a tile with no segments give two different errors,
// although TileWithoutSegments passes validate.
TEST(TileImage, RefusesUnknownTileAndTileWithoutSegments) {
  Application application;
  application.tiles = {tile(1, {})};
  Result<std::vector<std::byte>> unknown = application.tile_image(9);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "invalid package: unknown tile 9");
  Result<std::vector<std::byte>> empty = application.tile_image(1);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "invalid package: tile has no loadable segments");
}

// The first segment asks for 8 file bytes into 2 of memory, the second names a missing blob 7, and
// the third reads 4 bytes from offset 2 of a 4-byte blob. The expected all-zero image, 0x4C000 to
// 0x4C024, shows that each out-of-range copy is skipped whole rather than cut short.
TEST(TileImage, StaysInsideBlobAndImageForUnvalidatedApplication) {
  Application application;
  application.add_blob(counting_bytes(4, 0));
  application.tiles = {tile(1, {segment(0x4C000, 2, 8, 0, 0), segment(0x4C010, 4, 4, 7, 0), segment(0x4C020, 4, 4, 0, 2)})};
  Result<std::vector<std::byte>> image = application.tile_image(1);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(*image, std::vector<std::byte>(0x24));
}

}  // namespace
}  // namespace ipu_package
