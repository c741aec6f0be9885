// The owned bytes of a blob: a vector taken over without a copy, or a
// reserved mapping that a decoder writes into and that is then cut to what
// was written.
#include "ipu_package/byte-buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "package-test-support.h"

namespace ipu_package {
namespace {

using testing_support::from_hex;

TEST(ByteBuffer, TakesVectorOverWithoutCopyingIt) {
  std::vector<std::byte> bytes = from_hex("01 02 03");
  const std::byte* storage = bytes.data();
  ByteBuffer buffer(std::move(bytes));
  EXPECT_EQ(buffer.data(), storage);
  EXPECT_EQ(buffer, ByteBuffer({std::byte{1}, std::byte{2}, std::byte{3}}));
  buffer.truncate(1);
  EXPECT_EQ(buffer, ByteBuffer(from_hex("01")));
}

TEST(ByteBuffer, ReservedBytesAreWritableAndCutToWhatWasWritten) {
  constexpr size_t kReserved = size_t{1} << 32;  // far more than is ever written
  Result<ByteBuffer> reserved = ByteBuffer::reserve(kReserved);
  ASSERT_TRUE(reserved.has_value()) << reserved.error().message();
  ASSERT_EQ(reserved->size(), kReserved);
  std::vector<std::byte> written = testing_support::noise(5000, 2);
  std::copy(written.begin(), written.end(), reserved->begin());
  reserved->truncate(written.size());
  EXPECT_EQ(*reserved, ByteBuffer(written));

  ByteBuffer moved = std::move(*reserved);
  EXPECT_EQ(moved, ByteBuffer(written));
  EXPECT_TRUE(reserved->empty());
  ByteBuffer copy = moved;
  EXPECT_NE(copy.data(), moved.data());
  EXPECT_EQ(copy, moved);
  moved.truncate(0);
  EXPECT_TRUE(moved.empty());
}

// Small copies live in a vector, large ones in a mapping of their own.
TEST(ByteBuffer, CopiesBytesOfAnySize) {
  for (size_t size : {size_t{0}, size_t{100}, size_t{3} << 20}) {
    std::vector<std::byte> bytes = testing_support::noise(size, 4);
    Result<ByteBuffer> copy = ByteBuffer::copy_of(bytes);
    ASSERT_TRUE(copy.has_value()) << size;
    EXPECT_TRUE(*copy == ByteBuffer(bytes)) << size;
    EXPECT_TRUE(size == 0 || copy->data() != bytes.data()) << size;
  }
}

TEST(ByteBuffer, ReservingNothingOrMoreThanTheAddressSpace) {
  Result<ByteBuffer> none = ByteBuffer::reserve(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  Result<ByteBuffer> beyond = ByteBuffer::reserve(std::uint64_t{1} << 62);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(), "I/O error: Cannot allocate memory (os error 12)");
}

}  // namespace
}  // namespace ipu_package
