// What the package reader checks after decoding, in the order it checks it:
// header, texts, blob codecs, decompression and digests, the package rules
// and the build digest; and what it accepts.
#include <capnp/any.h>
#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // for ZSTD_frameHeaderSize
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "package-test-support.h"
#include "qtest/address-space.h"
#include "sha256.h"

namespace ipu_package {
namespace {

using namespace testing_support;

// In the rich application blob 0 (4096 zero bytes) is stored as zstd and blob 1 as raw.
constexpr unsigned kZstdBlob = 0;
// The failure and accepted cases reach these blobs by index, so they depend on rich_application
// adding the zeros blob before the noise blob.
constexpr unsigned kRawBlob = 1;

// Views the vector's bytes as capnp Data without copying. The view is valid only while the vector
// lives; the temporaries passed to setData below last until the end of their full expression,
// which covers the call.
capnp::Data::Reader data_of(const std::vector<std::byte>& bytes) {
  return {reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size()};
}

// Compresses the whole input as one zstd frame. The buffer starts at ZSTD_compressBound, the
// largest size one frame can need, and is then cut to the frame's real size. With checksum set,
// the frame ends in a content checksum, which FrameChecksumWrong depends on.
std::vector<std::byte> zstd_frame(std::span<const std::byte> bytes, bool checksum) {
  std::vector<std::byte> out(ZSTD_compressBound(bytes.size()));
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  size_t size = ZSTD_compress2(context, out.data(), out.size(), bytes.data(), bytes.size());
  ZSTD_freeCCtx(context);
  // EXPECT rather than ASSERT, since gtest's fatal assertions can only be used in functions
  // returning void.
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

// Stores `frame` as the zstd blob's data.
void store_frame(schema::Application::Builder root, const std::vector<std::byte>& frame) {
  // If index 0 no longer holds a zstd blob, the ASSERT marks the test failed and returns from this
  // helper only; the calling case lambda runs on.
  schema::Blob::Builder blob = root.getBlobs()[kZstdBlob];
  ASSERT_EQ(blob.getCodec(), schema::BlobCodec::ZSTD);
  blob.setData(data_of(frame));
}

// The zstd blob's own frame with one change.
std::vector<std::byte> zeros_frame(bool checksum) { return zstd_frame(std::vector<std::byte>(4096), checksum); }

// Stores arbitrary bytes as Text through an untyped pointer slot. This lets cases plant invalid
// UTF-8 where the typed setters would take a field by name. Cases choose the field by its index in
// the struct's pointer section.
void set_text(capnp::AnyPointer::Builder pointer, std::string_view bytes) {
  pointer.setAs<capnp::Text>(capnp::Text::Reader(bytes.data(), bytes.size()));
}

// One refused edit of the rich package. change edits its decoded message, message is the exact
// top-level error text, and causes is the expected chain beneath it, which is empty where the
// reader's own package check fails rather than a library.
struct ReadFailureCase {
  const char* name;
  std::function<void(schema::Application::Builder)> change;
  std::string message;
  std::vector<std::string> causes;
};

// gtest prints parameters in failure output through this overload; only the name is printed, as
// the std::function members have no readable form.
void PrintTo(const ReadFailureCase& c, std::ostream* os) { *os << c.name; }

const std::string kHeader = "invalid package: incompatible package header";
const std::string kBlobDigest = "invalid package: blob digest mismatch";
const std::string kBuildDigest = "invalid package: build digest mismatch";

// The cases are ordered as the reader checks. Cases that break two things at once
// (SchemaVersionCheckedBeforeTarget, BlobsCheckedBeforeTiles, NoTilesAndNoBuildDigest) pin which
// check runs first by expecting only the earlier one's message. RecordedSizeBeyondAnyBuffer
// expects an allocation failure, so a zstd blob's recorded size is acted on before any frame byte
// is decoded.
const ReadFailureCase kReadFailureCases[] = {
    {"SchemaVersion2", [](auto root) { root.setSchemaVersion(2); }, kHeader, {}},
    {"TargetShortened", [](auto root) { root.setTarget("ipu2"); }, kHeader, {}},
    {"TargetInCapitals", [](auto root) { root.setTarget("IPU21"); }, kHeader, {}},
    {"TargetMissing", [](auto root) { root.disownTarget(); }, kHeader, {}},
    {"TileMemoryBase", [](auto root) { root.setTileMemoryBase(0x4C001); }, kHeader, {}},
    {"TileMemorySize", [](auto root) { root.setTileMemorySize(0x9C001); }, kHeader, {}},
    {"TargetNotUtf8",
     [](auto root) { set_text(capnp::toAny(root).getPointerSection()[1], "ipu2\xFF"); },
     "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 4",
     {"invalid utf-8 sequence of 1 bytes from index 4"}},
    {"SchemaVersionCheckedBeforeTarget",
     [](auto root) {
       // A bad version and an undecodable target together give the header message rather than a
       // UTF-8 error, so the header numbers are checked before the target text is decoded.
       root.setSchemaVersion(2);
       set_text(capnp::toAny(root).getPointerSection()[1], "\xFF");
     },
     kHeader, {}},
    {"CompilerVersionNotUtf8",
     [](auto root) { set_text(capnp::toAny(root).getPointerSection()[0], "0.1\xE2\x9C"); },
     "invalid UTF-8 text: incomplete utf-8 byte sequence from index 3", {"incomplete utf-8 byte sequence from index 3"}},
    {"CodecOutsideSchema",
     [](auto root) { root.getBlobs()[kRawBlob].setCodec(static_cast<schema::BlobCodec>(2)); },
     "unknown schema enum value: Enum value or union discriminant 2 was not present in the schema.",
     {"Enum value or union discriminant 2 was not present in the schema."}},
    {"FrameLongerThanRecordedSize",
     [](auto root) { root.getBlobs()[kZstdBlob].setUncompressedSize(4095); },
     "I/O error: Destination buffer is too small", {"Destination buffer is too small"}},
    // libzstd stops at the first block that does not fit, before it reads
    // the broken one after it.
    {"FrameLongerThanRecordedSizeThenCorrupt",
     [](auto root) {
       // 256 KiB of zeros is twice zstd's 128 KiB largest block, so the frame holds at least two
       // blocks.
       std::vector<std::byte> frame = zstd_frame(std::vector<std::byte>(std::size_t{256} << 10), false);
       // The second block's type becomes 3, which is reserved.
       size_t at = ZSTD_frameHeaderSize(frame.data(), frame.size());
       // A zstd block header is three little-endian bytes: bit 0 marks the last block, bits 1 and
       // 2 the type, and the rest the size.
       const unsigned first = std::to_integer<unsigned>(frame[at]) | std::to_integer<unsigned>(frame[at + 1]) << 8 |
                              std::to_integer<unsigned>(frame[at + 2]) << 16;
       // Skips the first block: its 3-byte header plus its content. The content is one byte for an
       // RLE block (type 1) and the size field's count of bytes for any other type. For instance,
       // a raw first block of 131072 bytes puts the second header 3 + 131072 bytes past the frame
       // header.
       at += 3 + (((first >> 1) & 3) == 1 ? 1 : first >> 3);
       frame[at] |= std::byte{0x06};
       store_frame(root, frame);
       // One byte less than 128 KiB cannot hold a first block that decodes to a full 128 KiB.
       // Decompression therefore stops with a too-small destination and never reaches the
       // corrupted second block.
       root.getBlobs()[kZstdBlob].setUncompressedSize((std::size_t{128} << 10) - 1);
     },
     "I/O error: Destination buffer is too small", {"Destination buffer is too small"}},
    {"DataNotAFrame",
     [](auto root) { store_frame(root, bytes_of("garbage garbage garbage")); },
     "I/O error: Unknown frame descriptor", {"Unknown frame descriptor"}},
    {"FrameCutShort",
     [](auto root) {
       // Without a checksum, the frame's last byte belongs to its final block, so dropping it
       // leaves the decoder short of input.
       std::vector<std::byte> frame = zeros_frame(false);
       frame.pop_back();
       store_frame(root, frame);
     },
     "I/O error: Src size is incorrect", {"Src size is incorrect"}},
    {"FrameWithReservedBlockType",
     [](auto root) {
       std::vector<std::byte> frame = zeros_frame(false);
       // The first block header starts right after the frame header, whose length depends on the
       // flags and sizes the frame records.
       size_t header = ZSTD_frameHeaderSize(frame.data(), frame.size());
       frame[header] |= std::byte{0x06};  // block type 3 is reserved
       store_frame(root, frame);
     },
     "I/O error: Data corruption detected", {"Data corruption detected"}},
    {"FrameChecksumWrong",
     [](auto root) {
       // With the checksum flag, the last four bytes are the checksum. Flipping a bit in the final
       // byte leaves the blocks intact, so only the checksum comparison fails.
       std::vector<std::byte> frame = zeros_frame(true);
       frame.back() ^= std::byte{1};
       store_frame(root, frame);
     },
     "I/O error: Restored data doesn't match checksum", {"Restored data doesn't match checksum"}},
    {"RecordedSizeBeyondAnyBuffer",
     [](auto root) { root.getBlobs()[kZstdBlob].setUncompressedSize(std::uint64_t{1} << 62); },
     "I/O error: Cannot allocate memory (os error 12)", {"Cannot allocate memory (os error 12)"}},
    {"BlobDigestAbsent", [](auto root) { root.getBlobs()[kRawBlob].disownSha256(); }, kBlobDigest, {}},
    {"BlobDigestShort",
     [](auto root) {
       // A SHA-256 digest is 32 bytes. Keeping the first 31 is refused with the same mismatch
       // message as a wrong digest, as are an absent digest and a flip of byte 31, the last one.
       capnp::Data::Reader digest = root.getBlobs()[kRawBlob].getSha256();
       root.getBlobs()[kRawBlob].setSha256(digest.slice(0, 31));
     },
     kBlobDigest, {}},
    {"BlobDigestOneByteOff",
     [](auto root) { root.getBlobs()[kZstdBlob].getSha256()[31] ^= 1; }, kBlobDigest, {}},
    {"RawBlobByteChanged", [](auto root) { root.getBlobs()[kRawBlob].getData()[7] ^= 1; }, kBlobDigest, {}},
    {"BlobsCheckedBeforeTiles",
     [](auto root) {
       // A flipped raw blob byte together with an empty tile list gives the digest message, so
       // blob digests are checked before the package rules that need tiles.
       root.getBlobs()[kRawBlob].getData()[0] ^= 1;
       root.initTiles(0);
     },
     kBlobDigest, {}},
    {"BindingNameNotUtf8",
     [](auto root) { set_text(capnp::toAny(root.getOutputs()[0]).getPointerSection()[0], "\xC3"); },
     "invalid UTF-8 text: incomplete utf-8 byte sequence from index 0", {"incomplete utf-8 byte sequence from index 0"}},
    {"BindingDtypeNotUtf8",
     [](auto root) { set_text(capnp::toAny(root.getWeights()[1]).getPointerSection()[1], "f\x80"); },
     "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 1",
     {"invalid utf-8 sequence of 1 bytes from index 1"}},
    {"HostCallNameNotUtf8",
     [](auto root) {
       // As in each UTF-8 case, the top message is the fixed prefix followed by the one cause.
       set_text(capnp::toAny(root.getHostExchange().getCalls()[0]).getPointerSection()[0], "r\xE2\x28u");
     },
     "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 1",
     {"invalid utf-8 sequence of 1 bytes from index 1"}},
    {"EntryPointNameNotUtf8",
     [](auto root) { set_text(capnp::toAny(root.getEntryPoints()[1]).getPointerSection()[0], "ok\xF0\x9F\x98("); },
     "invalid UTF-8 text: invalid utf-8 sequence of 3 bytes from index 2",
     {"invalid utf-8 sequence of 3 bytes from index 2"}},
    {"NoTilesAndNoBuildDigest",
     [](auto root) {
       // With neither tiles nor a build digest, the tiles message wins, so the package rules run
       // before the build digest is compared.
       root.initTiles(0);
       root.disownBuildDigest();
     },
     "invalid package: application has no tiles", {}},
    {"PackageRuleBroken",
     [](auto root) { root.getTiles()[0].getSegments()[0].setFileSize(0x1001); },
     "invalid package: invalid segment on tile 7", {}},
    {"BuildDigestAbsent", [](auto root) { root.disownBuildDigest(); }, kBuildDigest, {}},
    {"BuildDigestShort",
     [](auto root) { root.setBuildDigest(root.getBuildDigest().asReader().slice(0, 31)); }, kBuildDigest, {}},
    {"SegmentFlagsChanged", [](auto root) { root.getTiles()[0].getSegments()[1].setFlags(7); }, kBuildDigest, {}},
    {"TileEntryPointChanged", [](auto root) { root.getTiles()[1].setEntryPoint(0x4C004); }, kBuildDigest, {}},
    {"CompilerVersionChanged", [](auto root) { root.setCompilerVersion("0.1.0"); }, kBuildDigest, {}},
};

class ReadFailureTest : public testing::TestWithParam<ReadFailureCase> {};

// Each case starts from a freshly written rich package, so edits never accumulate across cases.
TEST_P(ReadFailureTest, RefusesPackageWithFirstFailure) {
  EditablePackage package(rich_application());
  GetParam().change(package.root());
  Result<Application> read = read_bytes(package.bytes());
  // ASSERT here, because error() is only meaningful once the read has failed.
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), GetParam().message);
  // Comparing the whole cause list also proves that header and digest failures carry no causes.
  EXPECT_EQ(read.error().causes(), GetParam().causes);
}

// Names the instances after their cases; gtest needs these names to be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, ReadFailureTest, testing::ValuesIn(kReadFailureCases),
                         [](const auto& p) { return std::string(p.param.name); });

// An edit the reader must accept. expected_change applies to a freshly built rich application the
// difference the edit should make in what is read.
struct AcceptedCase {
  const char* name;
  std::function<void(schema::Application::Builder)> change;
  std::function<void(Application&)> expected_change;  // what the read model differs in
};

void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

// For edits that leave the read model exactly as written.
void unchanged(Application&) {}

// These edits change fields that no check refuses and that, unlike those in the build digest
// cases, read back without a digest mismatch. The recorded size is ignored for a raw blob and is
// only an upper bound for a zstd frame: 1 MiB recorded for a frame producing 4096 bytes still
// reads those 4096 bytes. An absent host exchange reads as a default one, and absent lists read as
// empty ones.
const AcceptedCase kAcceptedCases[] = {
    {"TileCommandAddress", [](auto root) { root.getTiles()[0].setCommandAddress(9); },
     [](Application& a) { a.tiles[0].command_address = 9; }},
    {"TileDiagnosticAddress", [](auto root) { root.getTiles()[1].setDiagnosticAddress(9); },
     [](Application& a) { a.tiles[1].diagnostic_address = 9; }},
    {"BindingNumber", [](auto root) { root.getOutputs()[0].getSlices()[1].setSize(99); },
     [](Application& a) { a.outputs[0].slices[1].size = 99; }},
    {"HostExchangeNumber", [](auto root) { root.getHostExchange().getAttachOrder().set(1, 4); },
     [](Application& a) { a.host_exchange.attach_order[1] = 4; }},
    {"EntryPointCommand", [](auto root) { root.getEntryPoints()[0].setCommand(3); },
     [](Application& a) { a.entry_points[0].command = 3; }},
    {"RawBlobWithWrongRecordedSize", [](auto root) { root.getBlobs()[kRawBlob].setUncompressedSize(1); }, unchanged},
    {"FrameShorterThanRecordedSize",
     [](auto root) { root.getBlobs()[kZstdBlob].setUncompressedSize(std::uint64_t{1} << 20); }, unchanged},
    {"HostExchangeAbsent", [](auto root) { root.disownHostExchange(); },
     [](Application& a) { a.host_exchange = HostExchange{}; }},
    {"BindingsAbsent",
     [](auto root) {
       root.disownInputs();
       root.disownOutputs();
       root.disownWeights();
       root.disownEntryPoints();
     },
     [](Application& a) {
       a.inputs.clear();
       a.outputs.clear();
       a.weights.clear();
       a.entry_points.clear();
     }},
};

class AcceptedTest : public testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedTest, ReadsWhatThePackageHolds) {
  EditablePackage package(rich_application());
  GetParam().change(package.root());
  Result<Application> read = read_bytes(package.bytes());
  // The stream prints the reader's message when an accepted edit is refused.
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The expected model is rebuilt rather than taken from the package, so the comparison checks the
  // read against the intended in-memory values.
  Application expected = rich_application();
  GetParam().expected_change(expected);
  EXPECT_EQ(*read, expected);
}

INSTANTIATE_TEST_SUITE_P(All, AcceptedTest, testing::ValuesIn(kAcceptedCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Zero bytes of zstd data read as an empty blob even with a recorded size of 100. The result still
// equals the model written with a raw empty blob, so codec and recorded size leave no trace in the
// comparison.
TEST(PackageReader, ReadsEmptyZstdDataAsEmptyBlob) {
  Application application = small_application();
  // Goes to index 1, after small_application's noise blob, which is why the edits below address
  // blob 1.
  application.add_blob({});
  EditablePackage package(application);
  package.root().getBlobs()[1].setCodec(schema::BlobCodec::ZSTD);
  package.root().getBlobs()[1].setUncompressedSize(100);
  Result<Application> read = read_bytes(package.bytes());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, application);
}

// Three blobs with the same digest and bytes stay three, in order; the reader does not merge them
// by digest.
TEST(PackageReader, KeepsDuplicateBlobsInStoredOrder) {
  Application application = small_application();
  application.blobs.push_back(application.blobs[0]);
  application.blobs.push_back(Blob{application.blobs[0].digest, application.blobs[0].bytes});
  Result<Application> read = read_bytes(write_bytes(application));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->blobs.size(), 3u);
  EXPECT_EQ(*read, application);
}

// A root holding the four header values and nothing else decodes field by
// field to empty values, and then fails the package rules.
TEST(PackageReader, HeaderOnlyRootFailsOnMissingTiles) {
  // Built by hand rather than from an Application, so tiles, blobs and the build digest are simply
  // absent.
  capnp::MallocMessageBuilder message;
  schema::Application::Builder root = message.initRoot<schema::Application>();
  root.setSchemaVersion(1);
  root.setTarget("ipu21");
  root.setTileMemoryBase(0x4C000);
  root.setTileMemorySize(0x9C000);
  Result<Application> read = read_bytes(flat_bytes(message));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "invalid package: application has no tiles");
}

// A part of a written package, and the failures that a change of any one of
// its bytes may give: messages, or the beginnings of messages.
struct ChangedPart {
  const char* name;
  // begin and end are byte offsets into the written package, with end exclusive.
  size_t begin;
  size_t end;
  // Prefixes of acceptable error messages, which starts_with_one_of matches a failure against.
  std::vector<std::string> failures;
  // A changed frame may still decode to the same bytes (a bit that decoders
  // ignore): then the package reads as it was written.
  bool may_read_unchanged = false;
};

// rfind from position 0 can only match at the start, so this is a prefix test: "I/O error: Src
// size is incorrect" matches the beginning "I/O error: ".
bool starts_with_one_of(const std::string& message, const std::vector<std::string>& beginnings) {
  return std::any_of(beginnings.begin(), beginnings.end(),
                     [&](const std::string& beginning) { return message.rfind(beginning, 0) == 0; });
}

// Where the header, the blobs and the build digest of a package written from
// the rich application lie in its bytes.
std::vector<ChangedPart> checked_parts(const std::string& package) {
  // The view decodes an aligned copy of the package, and offset_of measures from that copy's
  // start, so every offset is also a position in the package string. The returned parts hold only
  // numbers, so they outlive the view.
  PackageView view(package);
  schema::Application::Reader root = view.root();
  kj::ArrayPtr<const kj::byte> header = capnp::AnyStruct::Reader(root).getDataSection();
  capnp::Text::Reader target = root.getTarget();
  auto part = [&](const char* name, kj::ArrayPtr<const kj::byte> bytes, std::vector<std::string> failures,
                  bool may_read_unchanged = false) {
    size_t begin = view.offset_of(bytes.begin());
    return ChangedPart{name, begin, begin + bytes.size(), std::move(failures), may_read_unchanged};
  };
  capnp::List<schema::Blob>::Reader blobs = root.getBlobs();
  // A changed target byte yields either another string, refused by the header check, or invalid
  // UTF-8. A changed zstd data byte may break the frame, produce other bytes that fail the digest,
  // or leave the output unchanged.
  return {
      // schemaVersion, tileMemoryBase and tileMemorySize; the bytes after them are unused.
      part("header numbers", header.slice(0, 12), {kHeader}),
      part("target", target.asBytes(), {kHeader, "invalid UTF-8 text: "}),
      part("zstd blob data", blobs[kZstdBlob].getData(), {kBlobDigest, "I/O error: "}, true),
      part("zstd blob digest", blobs[kZstdBlob].getSha256(), {kBlobDigest}),
      part("raw blob data", blobs[kRawBlob].getData(), {kBlobDigest}),
      part("raw blob digest", blobs[kRawBlob].getSha256(), {kBlobDigest}),
      part("build digest", root.getBuildDigest(), {kBuildDigest}),
  };
}

// Every prefix of a package is refused. The package with any one byte
// changed is either read or refused with a package error, and a change in the
// header, a blob or a digest is refused for what it broke.
TEST(PackageReader, SurvivesEveryTruncationAndByteChange) {
  const Application written = rich_application();
  std::string package = write_bytes(written);
  // Lengths 0 through size-1: every proper prefix, including the empty one, must be refused.
  for (size_t length = 0; length < package.size(); ++length) {
    Result<Application> read = read_bytes(package.substr(0, length));
    ASSERT_FALSE(read.has_value()) << "prefix of " << length << " bytes";
  }
  std::vector<ChangedPart> parts = checked_parts(package);
  for (size_t at = 0; at < package.size(); ++at) {
    // Bytes outside every checked part, such as the segment table and pointers, get the weaker
    // check below.
    auto in_part = std::find_if(parts.begin(), parts.end(),
                                [&](const ChangedPart& p) { return p.begin <= at && at < p.end; });
    // Four masks per byte: the lowest bit, a middle bit, the highest bit and all eight bits.
    for (unsigned char flip : {0x01, 0x10, 0x80, 0xFF}) {
      std::string changed = package;
      changed[at] = static_cast<char>(changed[at] ^ flip);
      Result<Application> read = read_bytes(changed);
      // A zstd data change that still reads must read exactly the written application. One that
      // fails falls to the next branch and must fail with one of the part's messages.
      if (in_part != parts.end() && read && in_part->may_read_unchanged) {
        EXPECT_EQ(*read, written) << in_part->name << ", byte " << at << " ^ " << int{flip};
      } else if (in_part != parts.end()) {
        ASSERT_FALSE(read.has_value()) << in_part->name << ", byte " << at << " ^ " << int{flip};
        EXPECT_TRUE(starts_with_one_of(read.error().message(), in_part->failures))
            << in_part->name << ", byte " << at << " ^ " << int{flip} << ": " << read.error().message();
      } else if (!read) {
        EXPECT_FALSE(read.error().message().empty());
      }
    }
  }
}

// A blob is decompressed once, into a buffer of its recorded size that the
// model then keeps: a package with an 80 MiB blob reads within 120 MiB more
// address space, where decompressing it and then copying it would need 160.
// (The blob is reserved, not written: it reads as zeros.)
TEST(PackageReader, DecompressesABlobOnceIntoTheBufferItKeeps) {
  if (!qtest::address_space_can_be_capped()) GTEST_SKIP() << "no address-space cap under AddressSanitizer";
  constexpr size_t kBlobSize = size_t{80} << 20;
  std::string package;
  {
    // Inside a block so that the reserved zeros and the model are gone before the capped read,
    // leaving only the package string.
    Result<ByteBuffer> zeros = ByteBuffer::reserve(kBlobSize);
    ASSERT_TRUE(zeros.has_value());
    Application application = small_application();
    application.blobs.push_back(Blob{detail::sha256(*zeros), std::move(*zeros)});
    package = write_bytes(application);
  }
  // 80 MiB of zeros written into under 1 MiB shows the writer compressed the blob, so the read
  // must decompress it.
  ASSERT_LT(package.size(), size_t{1} << 20);
  // Headroom of 120 MiB is room for one 80 MiB buffer plus 40 MiB, but not for a second 80 MiB
  // copy.
  std::string outcome = qtest::run_with_address_space_headroom(kBlobSize + kBlobSize / 2, [&]() -> std::string {
    Result<Application> read = read_bytes(package);
    if (!read) return read.error().message();
    // Index 1, after small_application's own blob.
    return read->blobs[1].bytes.size() == kBlobSize ? "read" : "blob of another size";
  });
  EXPECT_EQ(outcome, "read");
}

// A zstd blob is decompressed into a reservation of its recorded size, of
// which only the whole pages holding what the frame produced are kept: eight
// blobs of 100 bytes, each recorded as 256 MiB, read within 512 MiB more
// address space. Keeping each reservation whole would need 2 GiB.
TEST(PackageReader, KeepsOnlyThePagesABlobShorterThanRecordedFills) {
  if (!qtest::address_space_can_be_capped()) GTEST_SKIP() << "no address-space cap under AddressSanitizer";
  constexpr size_t kBlobs = 8;
  constexpr std::uint64_t kRecorded = std::uint64_t{256} << 20;
  constexpr size_t kProduced = 100;
  Application written = small_application();
  for (size_t i = 0; i < kBlobs; ++i) {
    // Each blob is filled with a different byte, i + 1, so a mix-up between blobs fails the
    // comparison.
    written.add_blob(std::vector<std::byte>(kProduced, static_cast<std::byte>(i + 1)));
  }
  EditablePackage edited(written);
  // Starts at 1 to leave small_application's blob 0 as written.
  for (size_t i = 1; i <= kBlobs; ++i) {
    schema::Blob::Builder blob = edited.root().getBlobs()[static_cast<unsigned>(i)];
    blob.setCodec(schema::BlobCodec::ZSTD);
    // The frame records 100 bytes of output while the blob records 256 MiB.
    blob.setData(data_of(zstd_frame(written.blobs[i].bytes, false)));
    blob.setUncompressedSize(kRecorded);
  }
  const std::string package = edited.bytes();
  // 512 MiB is a quarter of the 2 GiB that eight whole 256 MiB reservations would take.
  std::string outcome = qtest::run_with_address_space_headroom(std::uint64_t{512} << 20, [&]() -> std::string {
    Result<Application> read = read_bytes(package);
    if (!read) return read.error().message();
    // Equality with the written model confirms each blob read back as its 100 bytes, not its
    // recorded size.
    return *read == written ? "read" : "read another application";
  });
  EXPECT_EQ(outcome, "read");
}

}  // namespace
}  // namespace ipu_package
