/*
 * Checks decode_utf8 against a table of byte strings. Valid strings come back unchanged. Each
 * invalid one fails with the Utf8 kind and exactly one cause, which gives the length of the bad
 * sequence and the index where it starts.
 */
#include "utf8-text.h"

#include <gtest/gtest.h>

namespace ipu_package::detail {
namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::string error;  // the decoder's text; empty when the bytes are valid
};

// Lets the test framework show a case by its name rather than by its bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

// The count in a message is the bytes taken before the failure. "\xE2\x9C(" reports 2 bytes
// because the lead and a valid second byte came before the '('. A bad lead or an out-of-range
// second byte reports 1. A string that stops inside a sequence gives only where the sequence
// began. A wrong byte before the end, as in "\xE2\x28", counts as invalid, not incomplete.
const Utf8Case kUtf8Cases[] = {
    {"Empty", "", ""},
    {"EveryWidth", "a\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80", ""},
    {"Extremes", std::string("\x00\x7F\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 11), ""},
    {"LoneContinuation", "ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
    {"OverlongLeadC0", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"LeadAboveF4", "x\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
    {"TwoByteBadContinuation", "\xC3(", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"OverlongThreeByte", "\xE0\x9F\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"Surrogate", "ok\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
    {"ThreeByteBadThird", "\xE2\x9C(", "invalid utf-8 sequence of 2 bytes from index 0"},
    {"OverlongFourByte", "\xF0\x8F\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"AboveLastCodePoint", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"FourByteBadFourth", "\xF0\x9F\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
    {"EndsAfterLead", "abc\xE2", "incomplete utf-8 byte sequence from index 3"},
    {"EndsInsideFourByte", "\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
    {"BadBeforeEnd", "\xE2\x28", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"InvalidLeadAtEnd", "a\xFF", "invalid utf-8 sequence of 1 bytes from index 1"},
};

class DecodeUtf8Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(DecodeUtf8Test, AcceptsValidTextAndLocatesFirstBadSequence) {
  Result<std::string> text = decode_utf8(GetParam().bytes);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, GetParam().bytes);
    return;
  }
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), PackageError::Kind::Utf8);
  EXPECT_EQ(text.error().causes(), std::vector<std::string>{GetParam().error});
}

// Each instance takes its case's name, so the names must be distinct identifiers.
INSTANTIATE_TEST_SUITE_P(All, DecodeUtf8Test, testing::ValuesIn(kUtf8Cases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ipu_package::detail
