// What the package writer stores: validated applications only, each blob
// raw or compressed, every field where the schema puts it, readable by the
// format's own tools and by the reader.
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <optional>

#include "ipu_package/application.h"
#include "package-test-support.h"
#include "qtest/address-space.h"
#include "qtest/process.h"
#include "sha256.h"

namespace ipu_package {
namespace {

using namespace testing_support;

TEST(PackageWriter, WrittenApplicationReadsBackEqual) {
  Application written = rich_application();
  Application copy = written;
  Result<Application> read = read_bytes(write_bytes(written));
  EXPECT_EQ(written, copy);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, written);
}

std::vector<std::byte> stored_bytes(capnp::Data::Reader data) {
  auto view = std::as_bytes(std::span(data.begin(), data.size()));
  return {view.begin(), view.end()};
}

TEST(PackageWriter, StoresBlobCompressedOnlyWhenThatIsShorter) {
  Application application = small_application();
  std::vector<std::byte> zeros(4096);
  std::vector<std::byte> random = noise(16, 5);
  application.add_blob(zeros);
  application.add_blob({});
  application.add_blob(random);
  std::string package = write_bytes(application);
  PackageView view(package);
  capnp::List<schema::Blob>::Reader blobs = view.root().getBlobs();
  ASSERT_EQ(blobs.size(), 4u);

  std::vector<std::byte> frame(ZSTD_compressBound(zeros.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), zeros.data(), zeros.size(), 3));
  EXPECT_EQ(blobs[1].getCodec(), schema::BlobCodec::ZSTD);
  EXPECT_EQ(blobs[1].getUncompressedSize(), 4096u);
  EXPECT_EQ(stored_bytes(blobs[1].getData()), frame);

  EXPECT_EQ(blobs[2].getCodec(), schema::BlobCodec::RAW);
  EXPECT_EQ(blobs[2].getUncompressedSize(), 0u);
  EXPECT_EQ(blobs[2].getData().size(), 0u);
  EXPECT_EQ(hex(stored_bytes(blobs[2].getSha256())), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  EXPECT_EQ(blobs[3].getCodec(), schema::BlobCodec::RAW);
  EXPECT_EQ(blobs[3].getUncompressedSize(), 16u);
  EXPECT_EQ(stored_bytes(blobs[3].getData()), random);
}

// A blob of "b" and then a run of "a": at compression level 3 libzstd's frame
// is one byte longer than 16 bytes of it, as long as 17 and one byte shorter
// than 18.
struct CodecCase {
  const char* name;
  std::string bytes;
  int frame_excess;  // the frame's length minus the blob's
  schema::BlobCodec codec;
};

void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

const CodecCase kCodecCases[] = {
    {"FrameLongerThanBlob", "b" + std::string(15, 'a'), 1, schema::BlobCodec::RAW},
    {"FrameAsLongAsBlob", "b" + std::string(16, 'a'), 0, schema::BlobCodec::RAW},
    {"FrameShorterThanBlob", "b" + std::string(17, 'a'), -1, schema::BlobCodec::ZSTD},
};

class CodecTest : public testing::TestWithParam<CodecCase> {};

TEST_P(CodecTest, StoresFrameOnlyWhenStrictlyShorterThanBlob) {
  std::vector<std::byte> bytes = bytes_of(GetParam().bytes);
  std::vector<std::byte> frame(ZSTD_compressBound(bytes.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 3));
  ASSERT_EQ(static_cast<int>(frame.size()) - static_cast<int>(bytes.size()), GetParam().frame_excess)
      << "the fixture no longer sits where it should for this libzstd";

  Application application = small_application();
  application.add_blob(bytes);
  PackageView view(write_bytes(application));
  schema::Blob::Reader blob = view.root().getBlobs()[1];
  EXPECT_EQ(blob.getCodec(), GetParam().codec);
  EXPECT_EQ(blob.getUncompressedSize(), bytes.size());
  EXPECT_EQ(stored_bytes(blob.getData()), GetParam().codec == schema::BlobCodec::ZSTD ? frame : bytes);
}

INSTANTIATE_TEST_SUITE_P(All, CodecTest, testing::ValuesIn(kCodecCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(PackageWriter, StoresHeaderAndBuildDigest) {
  PackageView view(write_bytes(small_application()));
  schema::Application::Reader root = view.root();
  EXPECT_EQ(root.getSchemaVersion(), 1u);
  EXPECT_EQ(std::string(root.getTarget().cStr()), "ipu21");
  EXPECT_EQ(root.getTileMemoryBase(), 0x4C000u);
  EXPECT_EQ(root.getTileMemorySize(), 0x9C000u);
  // The SHA-256 of the 81 bytes 01 00 00 00, "0.1.0", the blob's SHA-256
  // (8057f29f...ebc2cec9), tile 3 and entry 0x4C000 as 32-bit values, then
  // the segment: 0x4C000 and 0x100 (32 bits), blob 0 and offset 0 (64 bits),
  // 64 and 5 (32 bits), all little-endian; computed with `openssl dgst`.
  EXPECT_EQ(hex(stored_bytes(root.getBuildDigest())), "95b8c73c6f5c4b9187a1d6ea713f508555ae4c3220ad816641d530bc255a1176");
}

TEST(PackageWriter, WritesNothingForInvalidApplication) {
  Application application = small_application();
  application.tiles[0].segments[0].address = 0x4B000;
  MemoryFile file;
  Result<void> written = application.write(file.writer());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "invalid package: invalid segment on tile 3");
  EXPECT_EQ(file.contents(), "");
}

TEST(PackageWriter, StoresBlobDigestAsGivenSoReaderRefusesAWrongOne) {
  Application application = small_application();
  application.blobs[0].digest[0] ^= std::byte{0xFF};
  Result<Application> read = read_bytes(write_bytes(application));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "invalid package: blob digest mismatch");
}

// The largest message that the reader takes is written and reads back; one
// word more is refused before anything is written. The reader's budget is
// 8,388,608 words, and decoding charges the root pointer twice, so a whole
// message of 8,388,608 words already fails there ("Read limit exceeded").
// A raw blob of noise brings the message to its size.
TEST(PackageWriter, WritesNoMessageThatItsReaderRefusesForItsSize) {
  constexpr std::uint64_t kBudgetWords = 8 * 1024 * 1024;
  constexpr std::uint64_t kLargestReadWords = kBudgetWords - 1;
  // Noise that does not compress, made a word at a time (xorshift).
  Result<ByteBuffer> noise_words = ByteBuffer::reserve(8 * kBudgetWords);
  ASSERT_TRUE(noise_words.has_value());
  std::uint64_t state = 11;
  for (std::uint64_t i = 0; i < kBudgetWords; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(noise_words->data() + 8 * i, &state, 8);
  }
  auto with_blob_of = [&](std::uint64_t words) {
    Application application = small_application();
    Result<ByteBuffer> bytes = ByteBuffer::copy_of(std::span(noise_words->data(), 8 * words));
    EXPECT_TRUE(bytes.has_value());
    application.blobs.push_back(Blob{detail::sha256(*bytes), std::move(*bytes)});
    return application;
  };
  const std::string kTooLarge = "Cap'n Proto error: Message is too large: ";

  // The words of a message besides its blob's bytes, with the blob in a
  // segment of its own (it is larger than the first one) as it is at the limit.
  constexpr std::uint64_t kProbeWords = 4096;
  std::uint64_t other_words = 0;
  for (std::uint32_t size : segment_sizes(write_bytes(with_blob_of(kProbeWords)))) other_words += size;
  other_words -= kProbeWords;

  Application largest = with_blob_of(kLargestReadWords - other_words);
  std::string package = write_bytes(largest);
  std::uint64_t words = 0;
  for (std::uint32_t size : segment_sizes(package)) words += size;
  EXPECT_EQ(words, kLargestReadWords);
  Result<Application> read = read_bytes(package);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_TRUE(*read == largest);

  MemoryFile over;
  Result<void> written = with_blob_of(kLargestReadWords - other_words + 1).write(over.writer());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), kTooLarge + std::to_string(kBudgetWords));
  EXPECT_EQ(over.contents(), "");
}

// Memory that runs out while the message is made is a failure of the writer,
// reported after what was built is released; nothing is written. The
// compressor's buffer for a 72 MiB blob does not fit in 8 MiB more. (The blob
// is reserved, not written: it reads as zeros; the writer does not check its
// digest.)
TEST(PackageWriter, ReportsMemoryRunningOutAsAnError) {
  if (!qtest::address_space_can_be_capped()) GTEST_SKIP() << "no address-space cap under AddressSanitizer";
  Application application = small_application();
  Result<ByteBuffer> zeros = ByteBuffer::reserve(std::uint64_t{72} << 20);
  ASSERT_TRUE(zeros.has_value());
  application.blobs.push_back(Blob{Digest{}, std::move(*zeros)});
  MemoryFile file;
  std::string outcome = qtest::run_with_address_space_headroom(std::uint64_t{8} << 20, [&]() -> std::string {
    Result<void> written = application.write(file.writer());
    return written ? "written" : written.error().message();
  });
  EXPECT_EQ(outcome, "I/O error: Cannot allocate memory (os error 12)");
  EXPECT_EQ(file.contents(), "");
}

// Replaces the value of each data field `name` in the tool's text form with DIGEST.
std::string mask_data(std::string text, const std::string& name) {
  const std::string lead = name + " = \"";
  for (size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at)) {
    size_t end = at + lead.size();
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    text.replace(at, end + 1 - at, name + " = DIGEST");
    at += name.size();
  }
  return text;
}

// The format's own tool decodes a written package against the schema file.
TEST(PackageWriter, PackageDecodesWithTheFormatsTool) {
  Application application;
  application.add_blob(bytes_of("hello package"));
  application.tiles = {TileImage{3, 0x4C014, 1, 2, {Segment{0x4C000, 0x20, 0, 0, 13, 5}}}};
  application.inputs = {Binding{"x", "f32", {2, 3}, {RegionSlice{3, 0x4C010, 0, 16}}}};
  application.host_exchange = HostExchange{1, 2, 3, {HostPage{0, 4096}}, {0}, {HostCall{"c", 1, 2, {HostSlice{0, 8, 16, 24}}, {}}}};
  application.entry_points = {EntryPoint{"main", 0}};
  qtest::ProcessOptions options;
  options.input = write_bytes(application);
  qtest::ProcessResult decoded =
      qtest::run_process({CAPNP_TOOL, "decode", "--short", PACKAGE_SCHEMA_FILE, "Application"}, options);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  std::string text = mask_data(mask_data(decoded.out, "sha256"), "buildDigest");
  EXPECT_EQ(text,
            "(schemaVersion = 1, compilerVersion = \"0.1.0\", target = \"ipu21\", tileMemoryBase = 311296, "
            "tileMemorySize = 638976, blobs = [(sha256 = DIGEST, uncompressedSize = 13, codec = raw, "
            "data = \"hello package\")], tiles = [(physicalTile = 3, entryPoint = 311316, commandAddress = 1, "
            "diagnosticAddress = 2, segments = [(address = 311296, memorySize = 32, blobIndex = 0, blobOffset = 0, "
            "fileSize = 13, flags = 5)])], inputs = [(name = \"x\", dtype = \"f32\", shape = [2, 3], "
            "slices = [(tile = 3, tileAddress = 311312, fileOffset = 0, size = 16)])], outputs = [], weights = [], "
            "hostExchange = (startupMark = 1, commandPage = 2, commandOffset = 3, pages = [(index = 0, size = 4096)], "
            "attachOrder = [0], calls = [(name = \"c\", command = 1, phases = 2, inputs = [(page = 0, "
            "pageOffset = 8, fileOffset = 16, size = 24)], outputs = [])]), entryPoints = [(name = \"main\", "
            "command = 0)], buildDigest = DIGEST)\n");
}

}  // namespace
}  // namespace ipu_package
