// The package schema as the wire sees it: field positions inside each
// struct's sections, and how absent or differently sized data reads.
#include <capnp/any.h>
#include <capnp/message.h>
#include <gtest/gtest.h>

#include "package-test-support.h"
#include "schema-conversions.h"

namespace ipu_package {
namespace {

using namespace testing_support;

// Hex of the struct's data section in wire order, so each field shows its low byte first: address
// 0x0004C014 appears as "14c00400".
std::string data_section(capnp::AnyStruct::Reader object) {
  kj::ArrayPtr<const kj::byte> data = object.getDataSection();
  return hex(std::as_bytes(std::span(data.begin(), data.size())));
}

TEST(Schema, SegmentFieldsSitAtTheirWirePositions) {
  capnp::MallocMessageBuilder message;
  schema::Segment::Builder segment = message.initRoot<schema::Segment>();
  segment.setAddress(0x0004C014);
  segment.setMemorySize(0x00004134);
  segment.setBlobIndex(3);
  segment.setBlobOffset(0x1000);
  segment.setFileSize(0x20);
  segment.setFlags(5);
  // The fields sit as address (bytes 0–3), memorySize (4–7), blobIndex (8–11), fileSize (12–15),
  // the 64-bit blobOffset (16–23) and flags (24–27). The last four bytes stay zero, making four
  // words of data and no pointers.
  EXPECT_EQ(data_section(capnp::toAny(segment.asReader())),
            "14c00400" "34410000" "03000000" "20000000" "0010000000000000" "05000000" "00000000");
  EXPECT_EQ(capnp::toAny(segment.asReader()).getPointerSection().size(), 0u);
}

TEST(Schema, StructSectionsHaveTheirWireSizes) {
  capnp::MallocMessageBuilder message;
  auto sizes = [](capnp::AnyStruct::Reader object) {
    // Gives "data bytes/pointer count" for a struct, for example "16/10" for two data words and
    // ten pointers.
    return std::to_string(object.getDataSection().size()) + "/" + std::to_string(object.getPointerSection().size());
  };
  schema::Application::Builder root = message.initRoot<schema::Application>();
  root.setSchemaVersion(1);
  root.setTileMemoryBase(0x4C000);
  root.setTileMemorySize(0x9C000);
  // schemaVersion, tileMemoryBase and tileMemorySize take the first three 32-bit slots; the fourth
  // slot stays zero.
  EXPECT_EQ(data_section(capnp::toAny(root.asReader())), "01000000" "00c00400" "00c00900" "00000000");
  EXPECT_EQ(sizes(capnp::toAny(root.asReader())), "16/10");
  schema::Blob::Builder blob = root.initBlobs(1)[0];
  blob.setUncompressedSize(0x0102030405060708);
  blob.setCodec(schema::BlobCodec::ZSTD);
  // uncompressedSize fills the first word. The codec is a 16-bit value at byte 8, where ZSTD reads
  // as 1, and bytes 10–15 stay zero.
  EXPECT_EQ(data_section(capnp::toAny(blob.asReader())), "0807060504030201" "0100" "000000000000");
  EXPECT_EQ(sizes(capnp::toAny(blob.asReader())), "16/2");
  schema::HostExchange::Builder exchange = root.initHostExchange();
  exchange.setStartupMark(1);
  exchange.setCommandPage(2);
  exchange.setCommandOffset(3);
  // startupMark and commandPage are 32-bit values at bytes 0 and 4, and commandOffset is a 64-bit
  // value at byte 8.
  EXPECT_EQ(data_section(capnp::toAny(exchange.asReader())), "01000000" "02000000" "0300000000000000");
  EXPECT_EQ(sizes(capnp::toAny(exchange.asReader())), "16/3");
  EXPECT_EQ(sizes(capnp::toAny(root.initTiles(1)[0].asReader())), "16/1");
  EXPECT_EQ(sizes(capnp::toAny(root.initEntryPoints(1)[0].asReader())), "8/1");
  schema::Binding::Builder binding = root.initInputs(1)[0];
  EXPECT_EQ(sizes(capnp::toAny(binding.asReader())), "0/4");
  EXPECT_EQ(sizes(capnp::toAny(binding.initSlices(1)[0].asReader())), "24/0");
  EXPECT_EQ(sizes(capnp::toAny(exchange.initPages(1)[0].asReader())), "16/0");
  schema::HostCall::Builder call = exchange.initCalls(1)[0];
  EXPECT_EQ(sizes(capnp::toAny(call.asReader())), "8/3");
  schema::HostSlice::Builder slice = call.initInputs(1)[0];
  slice.setPage(1);
  slice.setPageOffset(2);
  slice.setFileOffset(3);
  slice.setSize(4);
  // page is a 32-bit value at byte 0 and bytes 4–7 stay zero; pageOffset, fileOffset and size are
  // 64-bit values at bytes 8, 16 and 24.
  EXPECT_EQ(data_section(capnp::toAny(slice.asReader())),
            "01000000" "00000000" "0200000000000000" "0300000000000000" "0400000000000000");
}

TEST(Schema, NullHostExchangeReadsAsDefaults) {
  capnp::MallocMessageBuilder message;
  schema::Application::Builder root = message.initRoot<schema::Application>();
  // The root's hostExchange pointer was never set, so reading it succeeds with every field at its
  // default, and the unset tiles list reads as empty.
  Result<HostExchange> exchange = read_host_exchange(root.asReader().getHostExchange());
  ASSERT_TRUE(exchange.has_value());
  EXPECT_EQ(*exchange, HostExchange{});
  EXPECT_TRUE(read_tiles(root.asReader().getTiles()).empty());
}

// A tile written by an older schema (one data word, no pointers) and by a
// newer one (an extra data word and pointer) both read by position.
TEST(Schema, StructsOfOtherSectionSizesReadByPosition) {
  capnp::MallocMessageBuilder message;
  capnp::AnyPointer::Builder tiles = message.initRoot<capnp::AnyPointer>();
  capnp::List<capnp::AnyStruct>::Builder older = tiles.initAsListOfAnyStruct(1, 0, 1);
  // physicalTile is a 32-bit value at byte 0 and entryPoint one at byte 4. The fields this shorter
  // struct lacks read as zero, and its segments read as empty.
  older[0].getDataSection()[0] = 7;  // physicalTile
  older[0].getDataSection()[4] = 9;  // entryPoint
  std::vector<TileImage> read = read_tiles(tiles.asReader().getAs<capnp::List<schema::TileImage>>());
  EXPECT_EQ(read, (std::vector<TileImage>{TileImage{7, 9, 0, 0, {}}}));

  // Re-initialising the root replaces the older list. Byte 16 and pointer 1 lie past the two data
  // words and one pointer that a tile has in the schema, so they are set here but must not show in
  // the result.
  capnp::List<capnp::AnyStruct>::Builder newer = tiles.initAsListOfAnyStruct(3, 2, 1);
  newer[0].getDataSection()[12] = 1;  // diagnosticAddress
  newer[0].getDataSection()[16] = 0xFF;
  capnp::List<schema::Segment>::Builder segments =
      newer[0].getPointerSection()[0].initAs<capnp::List<schema::Segment>>(1);
  segments[0].setAddress(0x4C000);
  newer[0].getPointerSection()[1].setAs<capnp::Text>("ignored");
  read = read_tiles(tiles.asReader().getAs<capnp::List<schema::TileImage>>());
  EXPECT_EQ(read, (std::vector<TileImage>{TileImage{0, 0, 0, 1, {Segment{0x4C000, 0, 0, 0, 0, 0}}}}));
}

}  // namespace
}  // namespace ipu_package
