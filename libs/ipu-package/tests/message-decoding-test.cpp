// Malformed package messages: every decoding failure reads as the package
// reader's text, whichever field the broken pointer sits in.
#include "message-decoding.h"

#include <capnp/any.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "package-test-support.h"

namespace ipu_package {
namespace {

using namespace testing_support;

// Element size codes of list pointers.
constexpr std::uint8_t kBytes = 2;
constexpr std::uint8_t kInlineComposite = 7;

// Root pointer indexes of the package's fields.
constexpr unsigned kTarget = 1;
constexpr unsigned kBlobs = 2;
constexpr unsigned kTiles = 3;
constexpr unsigned kInputs = 4;
constexpr unsigned kHostExchange = 7;
constexpr unsigned kBuildDigest = 9;

// The rich application's package with one pointer of the root rewritten.
std::string with_root_pointer(unsigned index, std::function<void(capnp::AnyPointer::Builder)> change) {
  EditablePackage package(rich_application());
  change(capnp::toAny(package.root()).getPointerSection()[index]);
  return package.bytes();
}

// The rich application's package with one change made through the builder.
std::string edited(std::function<void(schema::Application::Builder)> change) {
  EditablePackage package(rich_application());
  change(package.root());
  return package.bytes();
}

// A hand-built message: a root with a valid header whose `tiles` pointer
// (word 6) points at word 14, where `tiles_words` follow.
std::string header_with_tiles(std::uint64_t tiles_pointer, const std::vector<std::uint64_t>& tiles_words) {
  std::vector<std::uint64_t> words = {
      struct_pointer(0, 2, 10),
      1 | std::uint64_t{0x4C000} << 32,  // schemaVersion, tileMemoryBase
      0x9C000,                           // tileMemorySize
      0,                                 // compilerVersion
      list_pointer(8, kBytes, 6),        // target, at word 13
      0,                                 // blobs
      tiles_pointer,
      0, 0, 0, 0, 0, 0,
      0,                                 // the target's bytes, below
  };
  std::memcpy(&words[13], "ipu21\0\0", 8);
  words.insert(words.end(), tiles_words.begin(), tiles_words.end());
  return single_segment(words);
}

// The words of `count` tiles whose segment pointers all lead to one empty
// segment list that declares `words` words; every tile's read counts them again.
std::vector<std::uint64_t> tiles_sharing_segments(std::uint32_t count, std::uint32_t words) {
  std::vector<std::uint64_t> out = {struct_pointer(static_cast<std::int32_t>(count), 2, 1)};
  for (std::uint32_t i = 0; i < count; ++i) {
    // The shared list follows the last tile.
    std::int32_t offset = static_cast<std::int32_t>(3 * (count - 1 - i));
    out.insert(out.end(), {0, 0, list_pointer(offset, kInlineComposite, words)});
  }
  out.push_back(struct_pointer(0, 4, 0));
  out.resize(out.size() + words);
  return out;
}

struct DecodingCase {
  const char* name;
  std::function<std::string()> make;
  std::string text;  // the cause of the Capnp error
};

void PrintTo(const DecodingCase& c, std::ostream* os) { *os << c.name; }

const DecodingCase kDecodingCases[] = {
    {"RootOutsideSegment", [] { return single_segment({struct_pointer(4, 2, 10)}); },
     "Message contains out-of-bounds pointer"},
    {"ListOutsideSegment", [] { return header_with_tiles(list_pointer(100, kInlineComposite, 3), {}); },
     "Message contains out-of-bounds pointer"},
    {"FarPointerToMissingSegment", [] { return single_segment({far_pointer(5, 0)}); }, "Invalid segment id 5"},
    // Segment 1 exists but holds no words, so the landing pad lies outside it.
    {"FarPointerIntoEmptySegment",
     [] {
       std::string message = single_segment({far_pointer(1, 0)});
       message[0] = 1;                   // two segments...
       return message.insert(8, 8, '\0');  // ...the second of zero words
     },
     "Message contains out-of-bounds pointer"},
    {"DoubleFarToMissingSegment",
     [] { return single_segment({far_pointer(0, 1) | 4, far_pointer(7, 0), struct_pointer(0, 2, 10)}); },
     "Invalid segment id 7"},
    {"RootNotStruct",
     [] {
       capnp::MallocMessageBuilder message;
       message.initRoot<capnp::AnyPointer>().initAsAnyList(capnp::ElementSize::BYTE, 3);
       return flat_bytes(message);
     },
     "Message contains non-struct pointer where struct pointer was expected."},
    {"HostExchangeNotStruct",
     [] {
       return with_root_pointer(kHostExchange, [](capnp::AnyPointer::Builder p) { p.initAsAnyList(capnp::ElementSize::EIGHT_BYTES, 2); });
     },
     "Message contains non-struct pointer where struct pointer was expected."},
    {"TilesNotList", [] { return with_root_pointer(kTiles, [](capnp::AnyPointer::Builder p) { p.initAsAnyStruct(1, 0); }); },
     "Message contains non-list pointer where list pointer was expected"},
    {"TilesBitList",
     [] { return with_root_pointer(kTiles, [](capnp::AnyPointer::Builder p) { p.initAsAnyList(capnp::ElementSize::BIT, 3); }); },
     "Found bit list where struct list was expected; upgrading boolean lists to struct lists is no longer supported."},
    {"ShapeBitList",
     [] {
       return edited([](auto root) {
         capnp::toAny(root.getInputs()[0]).getPointerSection()[2].initAsAnyList(capnp::ElementSize::BIT, 9);
       });
     },
     "Found bit list where struct list was expected; upgrading boolean lists to struct lists is no longer supported."},
    {"ShapeBytes",
     [] {
       return edited([](auto root) {
         capnp::toAny(root.getInputs()[0]).getPointerSection()[2].initAsAnyList(capnp::ElementSize::BYTE, 4);
       });
     },
     "Message contains list with incompatible element type."},
    {"AttachOrderPointers",
     [] {
       return edited([](auto root) {
         capnp::toAny(root.getHostExchange()).getPointerSection()[1].initAsAnyList(capnp::ElementSize::POINTER, 1);
       });
     },
     "Message contains list with incompatible element type."},
    {"AttachOrderVoid",
     [] {
       return edited([](auto root) {
         capnp::toAny(root.getHostExchange()).getPointerSection()[1].initAsAnyList(capnp::ElementSize::VOID, 3);
       });
     },
     "Message contains list with incompatible element type."},
    {"ShapePointerOnlyStructs",
     [] {
       return edited([](auto root) {
         capnp::toAny(root.getInputs()[0]).getPointerSection()[2].initAsListOfAnyStruct(0, 1, 2);
       });
     },
     "Expected a primitive list, but got a list of pointer-only structs"},
    {"StructListTagNotStruct",
     [] { return header_with_tiles(list_pointer(7, kInlineComposite, 3), {list_pointer(0, kBytes, 1), 0, 0, 0}); },
     "InlineComposite lists of non-STRUCT type are not supported."},
    {"StructListOverrunsWordCount",
     [] { return header_with_tiles(list_pointer(7, kInlineComposite, 3), {struct_pointer(2, 2, 1), 0, 0, 0}); },
     "InlineComposite list's elements overrun its word count."},
    {"TargetNotList", [] { return with_root_pointer(kTarget, [](capnp::AnyPointer::Builder p) { p.initAsAnyStruct(1, 0); }); },
     "Message contains non-list pointer where text was expected."},
    {"TargetOfWideElements",
     [] { return with_root_pointer(kTarget, [](capnp::AnyPointer::Builder p) { p.initAsAnyList(capnp::ElementSize::TWO_BYTES, 3); }); },
     "Message contains list pointer of non-bytes where text was expected."},
    {"TargetWithoutNul",
     [] {
       return with_root_pointer(kTarget, [](capnp::AnyPointer::Builder p) {
         capnp::Data::Builder bytes = p.initAs<capnp::Data>(5);
         std::memcpy(bytes.begin(), "ipu21", 5);
       });
     },
     "Message contains text that is not NUL-terminated"},
    {"TargetEmptyByteList", [] { return with_root_pointer(kTarget, [](capnp::AnyPointer::Builder p) { p.initAs<capnp::Data>(0); }); },
     "Message contains text that is not NUL-terminated"},
    {"BlobDataNotList",
     [] { return edited([](auto root) { capnp::toAny(root.getBlobs()[1]).getPointerSection()[1].initAsAnyStruct(0, 1); }); },
     "Message contains non-list pointer where data was expected."},
    {"BuildDigestOfWideElements",
     [] {
       return with_root_pointer(kBuildDigest, [](capnp::AnyPointer::Builder p) { p.initAsAnyList(capnp::ElementSize::FOUR_BYTES, 8); });
     },
     "Message contains list pointer of non-bytes where data was expected."},
    // Zero-sized elements cost no bytes in the message but are counted against the traversal budget.
    {"AmplifiedListBeyondTraversalLimit",
     [] { return with_root_pointer(kInputs, [](capnp::AnyPointer::Builder p) { p.initAsListOfAnyStruct(0, 0, 9'000'000); }); },
     "Read limit exceeded"},
    // 1025 reads of 8192 words each, from a message of about 12,000 words.
    {"SharedObjectBeyondTraversalLimit",
     [] {
       return header_with_tiles(list_pointer(7, kInlineComposite, 3 * 1025), tiles_sharing_segments(1025, 8191));
     },
     "Read limit exceeded"},
    {"BlobsBitList",
     [] { return with_root_pointer(kBlobs, [](capnp::AnyPointer::Builder p) { p.initAsAnyList(capnp::ElementSize::BIT, 1); }); },
     "Found bit list where struct list was expected; upgrading boolean lists to struct lists is no longer supported."},
};

class DecodingTest : public testing::TestWithParam<DecodingCase> {};

TEST_P(DecodingTest, ReportsRuntimeFailureAsPackageText) {
  Result<Application> read = read_bytes(GetParam().make());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), PackageError::Kind::Capnp);
  EXPECT_EQ(read.error().message(), "Cap'n Proto error: " + GetParam().text);
  EXPECT_EQ(read.error().causes(), std::vector<std::string>{GetParam().text});
}

INSTANTIATE_TEST_SUITE_P(All, DecodingTest, testing::ValuesIn(kDecodingCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Segments of a few words each: every object sits behind a far pointer.
TEST(Decoding, ReadsMessageSpreadOverManySegments) {
  capnp::MallocMessageBuilder message(8, capnp::AllocationStrategy::FIXED_SIZE);
  EditablePackage source(rich_application());
  message.setRoot(source.root().asReader());
  ASSERT_GT(message.getSegmentsForOutput().size(), 20u);
  Result<Application> read = read_bytes(flat_bytes(message));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, rich_application());
}

}  // namespace
}  // namespace ipu_package
