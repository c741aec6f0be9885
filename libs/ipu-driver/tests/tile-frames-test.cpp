/*
 * Checks frame_tile, which cuts a tile image into 1024-byte frames. Each frame starts with a
 * 16-byte header: the frame index, the word passed as first argument, 0x08000000 on the last frame
 * only, and a zero word. Up to 992 image bytes follow, zero-padded to 1008, then sixteen 0xFF
 * bytes. An empty image is refused as Invalid.
 */
#include "ipu_driver/tile-frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ipu_driver {
namespace {

using Bytes = std::vector<std::byte>;

Bytes counting(std::size_t size) {
  Bytes bytes(size);
  // i * 7 + 1, truncated to a byte, makes neighbouring bytes differ, so a payload copied from a
  // wrong offset shows.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>(i * 7 + 1);
  return bytes;
}

std::uint32_t word_at(const Bytes& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  // Assembles the word least significant byte first, matching the frames' byte order.
  for (int i = 0; i < 4; ++i) value |= std::to_integer<std::uint32_t>(bytes[offset + i]) << (8 * i);
  return value;
}

struct FrameCase {
  const char* name;
  std::size_t image_bytes;
  std::size_t frames;
  std::size_t last_payload;  // image bytes in the last frame
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

const FrameCase kFrameCases[] = {
    {"OneByte", 1, 1, 1},
    {"OneFullFrame", 992, 1, 992},
    {"OneByteIntoTheSecondFrame", 993, 2, 1},
    {"TwoFullFrames", 1984, 2, 992},
    {"RuntimeFixtureSize", 16692, 17, 820},
};

class FrameTileTest : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameTileTest, CutsTheImageIntoNumberedFramesFlaggingOnlyTheLast) {
  const FrameCase& c = GetParam();
  const Bytes image = counting(c.image_bytes);
  auto framed = frame_tile(0xA1B2C3D4, image);
  ASSERT_TRUE(framed) << framed.error().message();
  ASSERT_EQ(framed->size(), c.frames * 1024);
  for (std::size_t k = 0; k < c.frames; ++k) {
    SCOPED_TRACE(k);
    const std::size_t at = k * 1024;
    EXPECT_EQ(word_at(*framed, at), k);
    EXPECT_EQ(word_at(*framed, at + 4), 0xA1B2C3D4u);
    EXPECT_EQ(word_at(*framed, at + 8), k + 1 == c.frames ? 0x08000000u : 0u);
    EXPECT_EQ(word_at(*framed, at + 12), 0u);
    // Every frame but the last is full; the last carries only the remainder.
    const std::size_t payload = k + 1 == c.frames ? c.last_payload : 992;
    EXPECT_EQ(Bytes(framed->begin() + at + 16, framed->begin() + at + 16 + payload),
              Bytes(image.begin() + k * 992, image.begin() + k * 992 + payload));
    // The bytes between the payload and the trailer are zero, so a short last frame leaves no
    // stray image bytes.
    EXPECT_EQ(Bytes(framed->begin() + at + 16 + payload, framed->begin() + at + 1008), Bytes(992 - payload));
    EXPECT_EQ(Bytes(framed->begin() + at + 1008, framed->begin() + at + 1024), Bytes(16, std::byte{0xFF}));
  }
}

INSTANTIATE_TEST_SUITE_P(All, FrameTileTest, testing::ValuesIn(kFrameCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(FrameTile, EmptyImageIsRefused) {
  auto framed = frame_tile(5, {});
  ASSERT_FALSE(framed);
  EXPECT_EQ(framed.error().kind(), DriverError::Kind::Invalid);
  EXPECT_EQ(framed.error().message(), "invalid device data: cannot frame empty tile image");
}

}  // namespace
}  // namespace ipu_driver
