#include "ipu_driver/mapped-buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <utility>

namespace ipu_driver {
namespace {

TEST(MappedBuffer, IsPopulatedWritableAndMovable) {
  constexpr std::size_t kSize = 3 * 4096 + 5;
  constexpr std::size_t kPages = 4;
  auto buffer = MappedBuffer::create(kSize);
  ASSERT_TRUE(buffer) << buffer.error().message();
  ASSERT_EQ(buffer->size(), kSize);
  auto bytes = buffer->bytes_mut();
  ASSERT_EQ(bytes.size(), kSize);
  // Every page is present before anything touches it, so the driver can pin
  // them. (Its bytes are zero as fresh anonymous pages always are, which no
  // check here could tell from the buffer's own doing, so none is made.)
  unsigned char resident[kPages] = {};
  ASSERT_EQ(::mincore(bytes.data(), kSize, resident), 0);
  for (std::size_t page = 0; page < kPages; ++page) EXPECT_EQ(resident[page] & 1, 1) << page;
  std::memset(bytes.data(), 0x5A, bytes.size());

  MappedBuffer moved(std::move(*buffer));
  EXPECT_EQ(buffer->data(), nullptr);
  EXPECT_EQ(buffer->size(), 0u);
  ASSERT_EQ(moved.size(), kSize);
  EXPECT_EQ(moved.data()[kSize - 1], std::byte{0x5A});
}

TEST(MappedBuffer, RefusedMappingIsAnIoError) {
  for (auto [size, text] : {std::pair<std::uint64_t, const char*>{0, "Invalid argument (os error 22)"},
                            {std::uint64_t{1} << 62, "Cannot allocate memory (os error 12)"}}) {
    auto buffer = MappedBuffer::create(size);
    ASSERT_FALSE(buffer) << size;
    EXPECT_EQ(buffer.error().kind(), DriverError::Kind::Io);
    EXPECT_EQ(buffer.error().message(), std::string("allocate pinned host buffer: ") + text);
    EXPECT_EQ(buffer.error().causes(), std::vector<std::string>{text});
  }
}

}  // namespace
}  // namespace ipu_driver
