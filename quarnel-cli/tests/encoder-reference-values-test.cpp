/*
 * Tests the pieces behind the encoder reference summary: the generated input block, the
 * nine-decimal float formatter, and the summary line of count, checksum, minimum and maximum.
 * Every float is compared by its bit pattern, so signed zeros count as different values.
 */
#include "encoder-reference-values.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

namespace quarnel {
namespace {

// Comparing bit patterns tells -0.0 from +0.0, which == on floats would treat as equal.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// The listed k values fit value = -1 + k/128 with k = 13·i mod 257. For example, i = 79 gives 1027
// mod 257 = 256, which is 1.0. The last two checks confirm a period of 257, so index 2047 matches
// index 248.
TEST(EncoderReferenceInput, StepsThroughMultiplesOfOneOver128) {
  std::vector<float> input = encoder_reference_input(2048);
  ASSERT_EQ(input.size(), 2048u);
  EXPECT_EQ(bits(input[0]), bits(-1.0f));        // k = 0
  EXPECT_EQ(bits(input[1]), bits(-0.8984375f));  // k = 13
  EXPECT_EQ(bits(input[10]), bits(0.015625f));   // k = 130
  EXPECT_EQ(bits(input[79]), bits(1.0f));        // k = 256
  EXPECT_EQ(bits(input[168]), bits(0.0f));       // k = 128, a positive zero
  EXPECT_EQ(bits(input[257]), bits(input[0]));
  EXPECT_EQ(bits(input[2047]), bits(input[2047 - 7 * 257]));
}

struct FormatCase {
  const char* name;
  float value;
  const char* text;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// Rounding is round-half-to-even on the exact binary value: 2^-10 is 0.0009765625, a tie after
// nine digits that stays on the even 2, while 3·2^-10 ends in 7 and rounds up to 8. NaN drops its
// sign, and infinities print as inf.
const FormatCase kFormatCases[] = {
    {"Zero", 0.0f, "0.000000000"},
    {"NegativeZero", -0.0f, "-0.000000000"},
    {"TinyNegativeKeepsSign", -1e-10f, "-0.000000000"},
    {"One", 1.0f, "1.000000000"},
    {"NegativeFraction", -1.5f, "-1.500000000"},
    {"ExactBinaryValue", 0.1f, "0.100000001"},      // 0.100000001490116...
    {"TieToEven", 0.0009765625f, "0.000976562"},    // 2^-10 ends in ...5625
    {"TieToEvenUp", 0.0029296875f, "0.002929688"},  // 3 * 2^-10 ends in ...875
    {"Large", 16777216.0f, "16777216.000000000"},
    {"Largest", std::numeric_limits<float>::max(),
     "340282346638528859811704183484516925440.000000000"},
    {"NaN", std::numeric_limits<float>::quiet_NaN(), "NaN"},
    {"NegativeNaN", -std::numeric_limits<float>::quiet_NaN(), "NaN"},
    {"Infinity", std::numeric_limits<float>::infinity(), "inf"},
    {"NegativeInfinity", -std::numeric_limits<float>::infinity(), "-inf"},
};

class FormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, WritesNineDecimals) {
  EXPECT_EQ(format_fixed9(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(All, FormatTest, testing::ValuesIn(kFormatCases),
                         [](const auto& p) { return std::string(p.param.name); });

struct SummaryCase {
  const char* name;
  std::vector<float> values;
  const char* line;
};

void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Empty gives a checksum of -0.0 and a range of inf to -inf, so a sum starting from -0.0 and
// bounds starting at the infinities both fit. A NaN reaches only the checksum.
const SummaryCase kSummaryCases[] = {
    {"Plain", {1, 3, 2}, "elements=3 checksum=6.000000000 min=1.000000000 max=3.000000000\n"},
    {"Empty", {}, "elements=0 checksum=-0.000000000 min=inf max=-inf\n"},
    {"NaNOnlyInChecksum",
     {1, kNaN, -2},
     "elements=3 checksum=NaN min=-2.000000000 max=1.000000000\n"},
    // -0.0 comes first and equal values keep the earlier one; the sum ends +0.0.
    {"SignedZeros",
     {-0.0f, 0.0f},
     "elements=2 checksum=0.000000000 min=-0.000000000 max=-0.000000000\n"},
    // (1e8 + 1) rounds back to 1e8 in single precision, then cancels.
    {"SequentialSingleSum",
     {1e8f, 1, -1e8f},
     "elements=3 checksum=0.000000000 min=-100000000.000000000 max=100000000.000000000\n"},
};

class SummaryTest : public testing::TestWithParam<SummaryCase> {};

TEST_P(SummaryTest, PrintsCountSumAndRange) {
  EXPECT_EQ(encoder_reference_summary(GetParam().values), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(All, SummaryTest, testing::ValuesIn(kSummaryCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quarnel
