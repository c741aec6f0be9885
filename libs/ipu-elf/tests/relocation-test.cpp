/*
 * Checks ipu_elf::apply_relocation, write and read_u32 against a 12-byte image. Each table case
 * fills the image with one byte and applies one relocation at an offset with a link base. It then
 * expects either success that changes only the listed bytes at that offset, or a Link error with
 * an exact message and an image left as it was. The cases pin each type's field width, scale,
 * range and alignment checks, and the bounds checks at the image end, including ends that would
 * overflow 64 bits.
 */
#include "ipu_elf/relocation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kBase = 0x4C000;
constexpr std::size_t kImageSize = 12;
constexpr std::uint64_t kOffset = 2;  // deliberately not word aligned

// "ff 0a" -> the bytes FF 0A.
std::vector<std::byte> hex_bytes(const std::string& text) {
  std::vector<std::byte> bytes;
  // Takes two hex digits at every third position, so each byte must be written as exactly two
  // digits with one separator between bytes; "" gives an empty vector.
  for (std::size_t i = 0; i < text.size(); i += 3) {
    bytes.push_back(static_cast<std::byte>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// A row that sets only name, type, value, written and error runs at offset 2 over an image of 0xAA
// bytes with base 0x4C000.
struct RelocationCase {
  const char* name;
  std::uint32_t type;
  std::uint64_t value;
  std::string written;  // bytes expected at kOffset; empty for a failure or no change
  std::string error;    // expected message, empty for success
  std::uint8_t fill = 0xAA;
  std::uint64_t offset = kOffset;
  // Subtracted from the value by the base-relative types 6 and 9; with base 0x4C002 and value
  // 0x4C008 the difference is 6 and type 9 writes a count of 1.
  std::uint32_t base = kBase;
};
// Lets GoogleTest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const RelocationCase& c, std::ostream* os) { *os << c.name; }

// Expected bytes are little-endian, and partial-width types keep the fill outside their field:
// type 3 with 0xFFFFF turns the word 0xAAAAAAAA into 0xAAAFFFFF. Type 9 puts the word count (value
// − base) / 4 in bits 0–11 and its top four bits in bits 16–19, so 0x1234 over 0xFFFFFFFF gives
// 0xFFF1F234. A too-large scaled type reports the count (type 7: 0x100000 / 4 = 0x40000). Unknown
// types fail even at offset UINT64_MAX, so the type is checked before the location.
const RelocationCase kRelocationCases[] = {
    {"Type0IgnoresValueAndLocation", 0, UINT64_MAX, "", "", 0xAA, 1000},
    {"Type1Max", 1, 0xFF, "ff", ""},
    {"Type1TooBig", 1, 0x100, "", "link error: unrepresentable relocation type 1 value 0x100"},
    {"Type1AtImageEndShowsValue", 1, 0xFF, "", "link error: unrepresentable relocation type 1 value 0xff", 0xAA,
     kImageSize},
    {"Type1LastByte", 1, 0x5A, "5a", "", 0xAA, kImageSize - 1},
    {"Type2Max", 2, 0xFFFF, "ff ff", ""},
    {"Type2TooBig", 2, 0x10000, "", "link error: unrepresentable relocation type 2 value 0x10000"},
    {"Type3MaxKeepsHighBits", 3, 0xFFFFF, "ff ff af aa", ""},
    {"Type3TooBig", 3, 0x100000, "", "link error: unrepresentable relocation type 3 value 0x100000"},
    {"Type4Max", 4, 0xFFFFFFFF, "ff ff ff ff", ""},
    {"Type4TooBig", 4, 0x100000000, "", "link error: unrepresentable relocation type 4 value 0x100000000"},
    {"Type4LastWordOfImage", 4, 0x12345678, "78 56 34 12", "", 0xAA, kImageSize - 4},
    {"Type4PastImageEnd", 4, 0, "", "link error: relocation outside section", 0xAA, kImageSize - 3},
    {"Type5AllBits", 5, 0x8102030405060708, "08 07 06 05 04 03 02 81", ""},
    {"Type5PastImageEnd", 5, 0, "", "link error: relocation outside section", 0xAA, kImageSize - 7},
    {"Type6AtBase", 6, kBase, "00 00", ""},
    {"Type6Max", 6, kBase + 0x3FFFC, "ff ff", ""},
    {"Type6TooFar", 6, kBase + 0x40000, "", "link error: unrepresentable relocation type 6 value 0x10000"},
    {"Type6MisalignedShowsDistance", 6, kBase + 2, "", "link error: unrepresentable relocation type 6 value 0x2"},
    {"Type6BelowBase", 6, kBase - 4, "", "link error: unrepresentable relocation type 6 value 0x4bffc"},
    {"Type7MaxKeepsHighBits", 7, 0xFFFFC, "ff ff ab aa", ""},
    {"Type7TooBigShowsWords", 7, 0x100000, "", "link error: unrepresentable relocation type 7 value 0x40000"},
    {"Type7Misaligned", 7, 0x6, "", "link error: unrepresentable relocation type 7 value 0x6"},
    {"Type8MaxKeepsHighBits", 8, 4 * 0x7FFFF, "ff ff af aa", ""},
    {"Type8TooBigShowsWords", 8, 0x200000, "", "link error: unrepresentable relocation type 8 value 0x80000"},
    {"Type8Misaligned", 8, 0x2, "", "link error: unrepresentable relocation type 8 value 0x2"},
    {"Type9SplitsCountOverSetWord", 9, kBase + 4 * 0x1234, "34 f2 f1 ff", "", 0xFF},
    {"Type9Max", 9, kBase + 0x3FFFC, "ff af af aa", ""},
    {"Type9TooFarShowsWords", 9, kBase + 0x40000, "", "link error: unrepresentable relocation type 9 value 0x10000"},
    {"Type9MisalignedShowsValue", 9, kBase + 2, "", "link error: unrepresentable relocation type 9 value 0x4c002"},
    {"Type9BelowBase", 9, kBase - 4, "", "link error: unrepresentable relocation type 9 value 0x4bffc"},
    {"Type9UnalignedBaseDropsLowBits", 9, 0x4C008, "01 a0 a0 aa", "", 0xAA, kOffset, 0x4C002},
    {"Type9PastImageEnd", 9, kBase, "", "link error: relocation outside section", 0xAA, kImageSize - 2},
    {"Type14Max", 14, 0x7FFF8, "ff ff", ""},
    {"Type14TooBig", 14, 0x80000, "", "link error: unrepresentable relocation type 14 value 0x10000"},
    {"Type14Misaligned", 14, 0x4, "", "link error: unrepresentable relocation type 14 value 0x4"},
    {"Type15Max", 15, 0xFFFF0, "ff ff", ""},
    {"Type15TooBig", 15, 0x100000, "", "link error: unrepresentable relocation type 15 value 0x10000"},
    {"Type15Misaligned", 15, 0x8, "", "link error: unrepresentable relocation type 15 value 0x8"},
    {"Type16Max", 16, 0x1FFFE0, "ff ff", ""},
    {"Type16TooBig", 16, 0x200000, "", "link error: unrepresentable relocation type 16 value 0x10000"},
    {"Type16Misaligned", 16, 0x10, "", "link error: unrepresentable relocation type 16 value 0x10"},
    {"Type16PastImageEnd", 16, 0x20, "", "link error: relocation outside section", 0xAA, kImageSize - 1},
    {"Type17MaxKeepsHighBits", 17, 0x1FFFFF, "ff ff bf aa", ""},
    {"Type17TooBig", 17, 0x200000, "", "link error: unrepresentable relocation type 17 value 0x200000"},
    {"Type17FarPastImageEnd", 17, 0, "", "link error: relocation outside section", 0xAA, UINT64_MAX - 1},
    {"Type10Unknown", 10, 0, "", "link error: unknown Dedovozu relocation 10", 0xAA, UINT64_MAX},
    {"Type13Unknown", 13, UINT64_MAX, "", "link error: unknown Dedovozu relocation 13"},
    {"Type18Unknown", 18, 0, "", "link error: unknown Dedovozu relocation 18", 0xAA, UINT64_MAX},
    {"LargestTypeUnknown", UINT32_MAX, 0, "", "link error: unknown Dedovozu relocation 4294967295"},
};

class RelocationTest : public testing::TestWithParam<RelocationCase> {};

// The whole image is compared in every case, so a failure must write nothing and a success must
// touch no byte outside its field.
TEST_P(RelocationTest, WritesTheFieldOrLeavesTheImageUnchanged) {
  const RelocationCase& c = GetParam();
  std::vector<std::byte> image(kImageSize, static_cast<std::byte>(c.fill));
  std::vector<std::byte> want = image;
  const std::vector<std::byte> written = c.written.empty() ? std::vector<std::byte>{} : hex_bytes(c.written);
  // Failure rows list no bytes, so nothing is indexed at offsets such as UINT64_MAX that lie far
  // outside want.
  for (std::size_t i = 0; i < written.size(); ++i) want[c.offset + i] = written[i];

  auto result = ipu_elf::apply_relocation(image, c.offset, c.type, c.value, c.base);

  if (c.error.empty()) {
    // The streamed message is built only when the check fails, so error() is called only on a
    // result that holds an error.
    EXPECT_TRUE(result.has_value()) << result.error().message();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ipu_elf::ElfError::Kind::Link);
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_EQ(image, want);
}

// Each instantiated test is named after its row, so row names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(AllTypes, RelocationTest, testing::ValuesIn(kRelocationCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Relocation, LaterFieldSeesEarlierWrite) {
  // Two relocations over overlapping bytes: the second read-modify-write keeps
  // what the first stored outside its own mask.
  std::vector<std::byte> image(8, std::byte{0});
  ASSERT_TRUE(ipu_elf::apply_relocation(image, 0, 4, 0xFFFFFFFF, kBase).has_value());
  ASSERT_TRUE(ipu_elf::apply_relocation(image, 0, 3, 0x12345, kBase).has_value());
  // Type 4 leaves ff ff ff ff; type 3 then replaces only the low 20 bits of 0xFFFFFFFF with
  // 0x12345, giving 0xFFF12345.
  EXPECT_EQ(image, hex_bytes("45 23 f1 ff 00 00 00 00"));
}

// A range ending exactly at the image end is accepted, even an empty one at offset 4. Offset 3 (3
// + 2 > 4), offset 5 and an end that wraps past UINT64_MAX are all rejected, and a rejected write
// leaves the image as it was.
TEST(RelocationWrite, AcceptsOnlyRangesInsideTheImage) {
  std::vector<std::byte> image(4, std::byte{0});
  const std::vector<std::byte> two = hex_bytes("01 02");
  EXPECT_TRUE(ipu_elf::write(image, 2, two).has_value());
  EXPECT_EQ(image, hex_bytes("00 00 01 02"));
  EXPECT_TRUE(ipu_elf::write(image, 4, {}).has_value());

  for (std::uint64_t offset : {std::uint64_t{3}, std::uint64_t{5}, UINT64_MAX}) {
    auto result = ipu_elf::write(image, offset, two);
    ASSERT_FALSE(result.has_value()) << offset;
    EXPECT_EQ(result.error().message(), "link error: relocation outside section");
  }
  EXPECT_EQ(image, hex_bytes("00 00 01 02"));
}

TEST(RelocationReadU32, ReadsLittleEndianInsideTheImage) {
  const std::vector<std::byte> image = hex_bytes("11 22 33 44 55");
  // Bytes 1 to 4 read little-endian; offset 2 would need a sixth byte, and UINT64_MAX - 1 plus 4
  // wraps around.
  EXPECT_EQ(ipu_elf::read_u32(image, 1).value(), 0x55443322u);
  for (std::uint64_t offset : {std::uint64_t{2}, UINT64_MAX - 1}) {
    auto result = ipu_elf::read_u32(image, offset);
    ASSERT_FALSE(result.has_value()) << offset;
    EXPECT_EQ(result.error().message(), "link error: relocation outside section");
  }
}

}  // namespace
