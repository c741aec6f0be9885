// The simulated device's check that the host left the transport alone
// between a mark and its acknowledgement. The snapshot keeps only pages that
// hold frames and remembers the rest as all zeros or all 0xFF; a write into
// any of the three kinds of page must show.
#include "sim-snapshot.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace qtest {
namespace {

constexpr std::size_t kPage = 4096;

// Four pages and a part page: frames, zeros, 0xFF, zeros, and a short tail of zeros.
std::vector<std::byte> transport() {
  std::vector<std::byte> bytes(4 * kPage + 100, std::byte{0});
  for (std::size_t i = 0; i < kPage; ++i) bytes[i] = static_cast<std::byte>(i * 7 + 1);
  std::memset(bytes.data() + 2 * kPage, 0xFF, kPage);
  return bytes;
}

struct WriteCase {
  const char* name;
  std::size_t offset;  // of the byte the host writes after the mark
  std::byte value;
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

const WriteCase kWriteCases[] = {
    {"IntoAPageOfFrames", 100, std::byte{0xAA}},
    {"IntoAPageOfZeros", kPage + 4095, std::byte{0x01}},
    {"IntoAPageOfOnes", 2 * kPage, std::byte{0xFE}},
    {"IntoZerosAfterTheLastFrame", 3 * kPage + 17, std::byte{0xFF}},
    {"IntoThePartPageAtTheEnd", 4 * kPage + 99, std::byte{0x80}},
};

class HostWriteAfterTheMark : public testing::TestWithParam<WriteCase> {};

TEST_P(HostWriteAfterTheMark, ShowsAsAChange) {
  std::vector<std::byte> bytes = transport();
  TransportSnapshot snapshot;
  ASSERT_TRUE(snapshot.watch(bytes.data(), bytes.size()));
  snapshot.take(0);
  ASSERT_EQ(snapshot.taken(0), TransportSnapshot::Taken::kTransport);
  EXPECT_FALSE(snapshot.changed()) << "nothing written yet";
  bytes[GetParam().offset] = GetParam().value;
  EXPECT_TRUE(snapshot.changed());
}

INSTANTIATE_TEST_SUITE_P(All, HostWriteAfterTheMark, testing::ValuesIn(kWriteCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qtest
