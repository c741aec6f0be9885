#include "ipu_compiler/encoder-weights.h"

#include <gtest/gtest.h>

#include <bit>

namespace ipu_compiler {
namespace {

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

TEST(EncoderWeights, FillsEachMatrixFromItsSaltAndRowCount) {
  EncoderWeights w = EncoderWeights::deterministic(EncoderConfig{});
  ASSERT_EQ(w.wq.size(), 4096u);
  ASSERT_EQ(w.wk.size(), 4096u);
  ASSERT_EQ(w.wv.size(), 4096u);
  ASSERT_EQ(w.wo.size(), 4096u);
  ASSERT_EQ(w.w1.size(), 16384u);
  ASSERT_EQ(w.w2.size(), 16384u);
  EXPECT_EQ(bits(w.wq[0]), bits(-0.33587572f));
  EXPECT_EQ(bits(w.wq[1]), bits(-0.0353553407f));
  EXPECT_EQ(bits(w.wq[2]), bits(0.265165031f));
  EXPECT_EQ(bits(w.wk[0]), bits(0.212132037f));
  EXPECT_EQ(bits(w.wv[0]), bits(0.760139763f));
  EXPECT_EQ(bits(w.wo[0]), bits(-0.477297068f));
  // w1 and w2 hold as many values, but w2 has 256 rows and so divides by sqrt(12800).
  EXPECT_EQ(bits(w.w1[0]), bits(0.0707106814f));
  EXPECT_EQ(bits(w.w2[0]), bits(0.309359223f));
}

}  // namespace
}  // namespace ipu_compiler
