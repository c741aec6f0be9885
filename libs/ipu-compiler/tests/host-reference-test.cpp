#include "ipu_compiler/host-reference.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace ipu_compiler {
namespace {

std::vector<std::uint32_t> bits(std::span<const float> values) {
  std::vector<std::uint32_t> out;
  for (float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

constexpr std::uint32_t kPositiveZero = 0x00000000;
constexpr std::uint32_t kNegativeZero = 0x80000000;

TEST(LayerNorm, NormalisesEachRowOnItsOwn) {
  // Row 1, 2, 3, 4: mean 2.5, variance 1.25, scale 0.894423664. The second
  // row is the first shifted by 10, which changes neither the differences
  // nor the variance.
  const std::vector<float> input = {1, 2, 3, 4, 11, 12, 13, 14};
  const std::vector<float> row = {-1.34163547f, -0.447211832f, 0.447211832f, 1.34163547f};
  std::vector<float> want = row;
  want.insert(want.end(), row.begin(), row.end());
  EXPECT_EQ(bits(layer_norm(input, 2, 4, kEncoderEpsilon)), bits(want));
}

TEST(LayerNorm, StartsItsSumsFromNegativeZero) {
  // With -0.0 as the start, a row of -0.0 has mean -0.0 and every
  // difference is +0.0; starting from +0.0 would give -0.0 results.
  const std::vector<float> input = {-0.0f, -0.0f};
  EXPECT_EQ(bits(layer_norm(input, 1, 2, kEncoderEpsilon)),
            (std::vector<std::uint32_t>{kPositiveZero, kPositiveZero}));
}

TEST(SoftmaxRows, SubtractsTheRowMaximumInPlace) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> values = {3, 3, 3, 3, 1000, 0, -inf, 1000};
  softmax_rows(values, 2, 4);
  EXPECT_EQ(bits(values), bits(std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f, 0.5f, 0, 0, 0.5f}));
}

TEST(SoftmaxRows, NeverTakesNaNAsTheMaximum) {
  // With NaN first, the maximum is still 1000, so exp(1000 - 1000) = 1 and
  // the NaN spreads through the total only.
  std::vector<float> values = {std::numeric_limits<float>::quiet_NaN(), 1000};
  softmax_rows(values, 1, 2);
  EXPECT_TRUE(std::isnan(values[0]));
  EXPECT_TRUE(std::isnan(values[1]));
  std::vector<float> finite = {-1000, 1000, 1000};
  softmax_rows(finite, 1, 3);
  EXPECT_EQ(bits(finite), bits(std::vector<float>{0, 0.5f, 0.5f}));
}

TEST(SoftmaxRows, DividesEachValueByTheTotal) {
  // exp(-2) rounds to 0x3E0A9555 and the total 1 + exp(-2) to 0x3F9152AB.
  // Divided by the total, exp(-2) gives 0x3DF420A9; multiplied by the
  // total's reciprocal it would give 0x3DF420A8.
  std::vector<float> values = {0, -2};
  softmax_rows(values, 1, 2);
  EXPECT_EQ(bits(values), (std::vector<std::uint32_t>{0x3F617BEA, 0x3DF420A9}));
}

TEST(Matmul, SumsProductsInAscendingOrderFromPositiveZero) {
  const std::vector<float> square =
      matmul(std::vector<float>{1, 2, 3, 4}, std::vector<float>{5, 6, 7, 8}, 2, 2, 2);
  EXPECT_EQ(bits(square), bits(std::vector<float>{19, 22, 43, 50}));
  // (0 + 1) + 1e8 rounds back to 1e8, which then cancels: 0. Any other order gives 1.
  const std::vector<float> ordered =
      matmul(std::vector<float>{1, 1e8f, -1e8f}, std::vector<float>{1, 1, 1}, 1, 3, 1);
  EXPECT_EQ(bits(ordered), (std::vector<std::uint32_t>{kPositiveZero}));
  const std::vector<float> signed_zero =
      matmul(std::vector<float>{-0.0f}, std::vector<float>{1}, 1, 1, 1);
  EXPECT_EQ(bits(signed_zero), (std::vector<std::uint32_t>{kPositiveZero}));
  const std::vector<float> wide =
      matmul(std::vector<float>{1, 2, 3}, std::vector<float>{1, 0, 0, 1, 2, 2}, 1, 3, 2);
  EXPECT_EQ(bits(wide), bits(std::vector<float>{7, 8}));
}

TEST(Gelu, KeepsZeroAndSaturatesForLargeValues) {
  EXPECT_EQ(bits(gelu(0.0f)), kPositiveZero);
  EXPECT_EQ(bits(gelu(-0.0f)), kNegativeZero);
  // tanh rounds to exactly +-1 here: x / 2 * 2, and -x / 2 * 0.
  EXPECT_EQ(bits(gelu(10.0f)), bits(10.0f));
  EXPECT_EQ(bits(gelu(-10.0f)), kNegativeZero);
}

// S = 2, H = 4, two heads, F = 1, with wq = 0 so every score is 0 and each
// softmax weight is exactly 0.5. The feed-forward weights push GELU into
// saturation (62.8 passes, -31.0 becomes -0.0). Expected bits were worked out
// with each step rounded to single precision on its own.
TEST(EncoderReference, ComputesTheWholeBlock) {
  const EncoderConfig config{2, 4, 2, 1};
  EncoderWeights w;
  w.wq.assign(16, 0.0f);
  for (int i = 0; i < 16; ++i) w.wk.push_back(static_cast<float>(i));
  w.wv = {1, 0.5f, -2, 0.25f, 0, 1, 1, -1, 2, 0, 0.5f, 1, -1, 1, 0, 3};
  w.wo = {0.5f, 1, 1, -1, 1, 0, -0.5f, 2, 0.25f, 0.25f, 1, 0, 0, 1, 2, 1};
  w.w1 = {-20, -20, 20, 20};
  w.w2 = {0.5f, 0.25f, -1, 2};
  const std::vector<float> input = {1, 2, 3, 4, 4, 0, 1, -1};
  Result<std::vector<float>> out = encoder_reference(config, input, w);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(bits(*out),
            (std::vector<std::uint32_t>{0x4200B204, 0x41991C60, 0xC2662FF8, 0x4301BEB9, 0x407161F4,
                                        0x3FB807AC, 0x40507D18, 0xBF5D2C2C}));
}

TEST(EncoderReference, LeavesColumnsBeyondTheLastHeadOutOfTheContext) {
  // H = 3 with two heads of one column: context column 2 stays 0, and wo
  // reads only that column, so the block returns its input unchanged.
  const EncoderConfig config{2, 3, 2, 1};
  EncoderWeights w;
  w.wq.assign(9, 1.0f);
  w.wk.assign(9, 1.0f);
  w.wv.assign(9, 1.0f);
  w.wo = {0, 0, 0, 0, 0, 0, 1, 1, 1};
  w.w1.assign(3, 0.0f);
  w.w2.assign(3, 1.0f);
  const std::vector<float> input = {1, 2, 3, -1, 5, 0.5f};
  Result<std::vector<float>> out = encoder_reference(config, input, w);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(bits(*out), bits(input));
}

TEST(EncoderReference, ReturnsOneValuePerInputValueWithDefaults) {
  const EncoderConfig config;
  std::vector<float> input(2048, 0.5f);
  input[7] = -1.0f;
  Result<std::vector<float>> out =
      encoder_reference(config, input, EncoderWeights::deterministic(config));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->size(), 2048u);
}

// With no width the input is empty and hides the sequence from its size:
// the result is empty at once, with no S x S attention steps and no S x F
// values, whatever the other dimensions say.
struct NoWidthCase {
  const char* name;
  EncoderConfig config;
};
void PrintTo(const NoWidthCase& c, std::ostream* os) { *os << c.name; }

const NoWidthCase kNoWidthCases[] = {
    {"ScoresUncountable", {1ull << 32, 0, 1, 1}},
    {"FeedForwardUncountable", {1ull << 40, 0, 4, 1ull << 63}},
    {"NoHeads", {2, 0, 0, 256}},
};

class NoWidthTest : public testing::TestWithParam<NoWidthCase> {};

TEST_P(NoWidthTest, GivesTheEmptyResultAtOnce) {
  Result<std::vector<float>> out = encoder_reference(GetParam().config, {}, EncoderWeights{});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->empty());
}

INSTANTIATE_TEST_SUITE_P(All, NoWidthTest, testing::ValuesIn(kNoWidthCases),
                         [](const auto& p) { return std::string(p.param.name); });

struct ReferenceRejectCase {
  const char* name;
  EncoderConfig config;
  std::size_t input_size;
  std::size_t w2_size;
  const char* message;
};

void PrintTo(const ReferenceRejectCase& c, std::ostream* os) { *os << c.name; }

const ReferenceRejectCase kReferenceRejectCases[] = {
    {"InputOneShort", {2, 4, 2, 1}, 7, 4, "invalid graph: encoder input size mismatch"},
    {"InputOneLong", {2, 4, 2, 1}, 9, 4, "invalid graph: encoder input size mismatch"},
    {"InputCheckedFirst", {2, 4, 0, 1}, 7, 0, "invalid graph: encoder input size mismatch"},
    {"NoHeads", {2, 4, 0, 1}, 8, 4, "invalid graph: invalid encoder dimensions"},
    {"NoWidthWithTheWrongInputLength", {2, 0, 4, 256}, 1, 0, "invalid graph: encoder input size mismatch"},
    // With width, the S x F feed-forward values must still be countable
    // before the weights are measured against them.
    {"FeedForwardUncountable", {2, 1, 1, 1ull << 63}, 2, 0, "invalid graph: invalid encoder dimensions"},
    {"WeightTooShort", {2, 4, 2, 1}, 8, 3, "invalid graph: encoder weight size mismatch"},
};

class ReferenceRejectTest : public testing::TestWithParam<ReferenceRejectCase> {};

TEST_P(ReferenceRejectTest, FailsBeforeComputing) {
  const ReferenceRejectCase& c = GetParam();
  EncoderWeights w;
  w.wq.assign(16, 1.0f);
  w.wk.assign(16, 1.0f);
  w.wv.assign(16, 1.0f);
  w.wo.assign(16, 1.0f);
  w.w1.assign(4, 1.0f);
  w.w2.assign(c.w2_size, 1.0f);
  Result<std::vector<float>> out =
      encoder_reference(c.config, std::vector<float>(c.input_size, 1.0f), w);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(All, ReferenceRejectTest, testing::ValuesIn(kReferenceRejectCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ipu_compiler
