/*
 * Checks read_u32 against a table of buffers and offsets. Each case either names the value the
 * four bytes at the offset give, least significant byte first, or expects the "truncated data"
 * error because fewer than four bytes remain. The failing cases include an empty buffer, an offset
 * exactly at the end, one past it, and one so close to the 64-bit maximum that adding four would
 * wrap.
 */
#include "ipu_driver/little-endian.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace ipu_driver {
namespace {

// Lets the case table spell buffers as hex literals; each value is cast to std::byte.
std::vector<std::byte> bytes(std::initializer_list<unsigned> values) {
  std::vector<std::byte> out;
  for (unsigned v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

struct ReadCase {
  const char* name;
  std::vector<std::byte> bytes;
  std::uint64_t offset;
  std::optional<std::uint32_t> want;  // nullopt: "truncated data"
};
// Makes gtest print a case by its name rather than as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

const ReadCase kReadCases[] = {
    {"LowByteFirst", bytes({0x01, 0x02, 0x03, 0x04}), 0, 0x04030201},
    {"EndsExactlyAtTheEnd", bytes({0xAA, 0x0E, 0x02, 0x78, 0x40}), 1, 0x4078020E},
    {"HighBitsSet", bytes({0xFF, 0xFF, 0xFF, 0xFF}), 0, 0xFFFFFFFF},
    {"ThreeBytesLeft", bytes({0x01, 0x02, 0x03, 0x04}), 1, std::nullopt},
    {"OffsetAtTheEnd", bytes({0x01, 0x02, 0x03, 0x04}), 4, std::nullopt},
    {"OffsetPastTheEnd", bytes({0x01, 0x02, 0x03, 0x04}), 9, std::nullopt},
    {"OffsetThatWouldWrap", bytes({0x01, 0x02, 0x03, 0x04}), std::numeric_limits<std::uint64_t>::max() - 1,
     std::nullopt},
    {"Empty", {}, 0, std::nullopt},
};

class ReadU32Test : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadU32Test, ReadsFourBytesOrReportsTruncation) {
  const ReadCase& c = GetParam();
  auto value = read_u32(c.bytes, c.offset);
  if (c.want) {
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(*value, *c.want);
  } else {
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), "invalid device data: truncated data");
  }
}

INSTANTIATE_TEST_SUITE_P(All, ReadU32Test, testing::ValuesIn(kReadCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ipu_driver
