/*
 * Checks lossy_utf8 and is_valid_utf8 against one table of inputs. lossy_utf8 replaces each
 * maximal invalid byte prefix with U+FFFD (EF BF BD) and copies valid sequences unchanged.
 * is_valid_utf8 must agree with the table's flag.
 */
#include "utf8.h"

#include <gtest/gtest.h>

namespace quarnel {
namespace {

struct LossyCase {
  const char* name;
  std::string input;
  std::string want;
  // Expected result of is_valid_utf8. In every row marked true, want equals input.
  bool valid;
};

// Some lead bytes cannot begin any valid sequence: C0, ED followed by A0, and F4 followed by 90.
// Each such byte, and each continuation byte after it, is a separate invalid prefix. So Overlong,
// Surrogate and PastUnicode get one replacement per byte.
const LossyCase kLossyCases[] = {
    {"Ascii", "dir/a.o", "dir/a.o", true},
    {"Empty", "", "", true},
    {"TwoByte", "\xC3\xA9", "\xC3\xA9", true},
    {"LoneContinuation", "a\x80z", "a\xEF\xBF\xBDz", false},
    {"InvalidLead", "\xFF", "\xEF\xBF\xBD", false},
    {"Overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},
    {"Surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},
    // A truncated sequence is one maximal invalid prefix, replaced once.
    {"TruncatedThreeByte", "\xE2\x82x", "\xEF\xBF\xBDx", false},
    {"TruncatedAtEnd", "\xF0\x9F\x98", "\xEF\xBF\xBD", false},
    {"FourByte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
    {"PastUnicode", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},
};

void PrintTo(const LossyCase& c, std::ostream* os) { *os << c.name; }

class LossyTest : public testing::TestWithParam<LossyCase> {};

TEST_P(LossyTest, ReplacesEachMaximalInvalidPrefix) {
  // The expected output is compared byte for byte, so each replacement must be the three-byte
  // encoding.
  EXPECT_EQ(lossy_utf8(GetParam().input), GetParam().want);
  EXPECT_EQ(is_valid_utf8(GetParam().input), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(All, LossyTest, testing::ValuesIn(kLossyCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quarnel
