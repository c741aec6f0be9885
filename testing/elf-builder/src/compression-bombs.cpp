#include "qtest/compression-bombs.h"

#include <algorithm>

namespace qtest {
namespace {

void push_big_endian(std::vector<std::byte>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::byte>(value >> (8 * i)));
}

// Deflate's bit order: fields fill each byte from its least significant bit,
// and Huffman codes are sent most significant bit first.
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::byte>& out) : out_(out) {}

  void field(std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bit((value >> i) & 1);
  }
  void code(std::uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  void flush() {
    if (count_ > 0) out_.push_back(static_cast<std::byte>(bits_));
    bits_ = 0;
    count_ = 0;
  }

 private:
  void bit(std::uint32_t value) {
    bits_ |= value << count_;
    if (++count_ == 8) flush();
  }

  std::vector<std::byte>& out_;
  std::uint32_t bits_ = 0;
  int count_ = 0;
};

}  // namespace

std::vector<std::byte> zstd_zeros(std::uint64_t size) {
  constexpr std::uint64_t kBlock = 128 << 10;
  // Magic 0xFD2FB528 little-endian; a descriptor without content size; a
  // window of 2^(10 + 7) bytes, one block.
  std::vector<std::byte> frame = {std::byte{0x28}, std::byte{0xB5}, std::byte{0x2F}, std::byte{0xFD},
                                  std::byte{0x00}, std::byte{0x38}};
  for (std::uint64_t left = size; left > 0;) {
    std::uint64_t run = std::min(left, kBlock);
    left -= run;
    // 3 bytes little-endian: the last-block bit, block type 1 (RLE), the run; then the byte to repeat.
    std::uint64_t header = (left == 0 ? 1u : 0u) | (1u << 1) | (run << 3);
    for (int shift : {0, 8, 16}) frame.push_back(static_cast<std::byte>(header >> shift));
    frame.push_back(std::byte{0});
  }
  return frame;
}

std::vector<std::byte> zlib_zeros(std::uint64_t matches) {
  std::vector<std::byte> stream = {std::byte{0x78}, std::byte{0x01}};  // deflate, 32 KiB window, check bits
  BitWriter bits(stream);
  bits.field(1, 1);           // the last block
  bits.field(1, 2);           // with the fixed Huffman codes
  bits.code(0b00110000, 8);   // literal 0
  for (std::uint64_t i = 0; i < matches; ++i) {
    bits.code(0b11000101, 8);  // length 258 (symbol 285)
    bits.code(0, 5);           // distance 1
  }
  bits.code(0, 7);  // end of block (symbol 256)
  bits.flush();
  // Adler-32 of n zero bytes: the low sum stays 1 and the high sum is n.
  std::uint64_t size = zlib_zeros_size(matches);
  push_big_endian(stream, (size % 65521) << 16 | 1, 4);
  return stream;
}

}  // namespace qtest
