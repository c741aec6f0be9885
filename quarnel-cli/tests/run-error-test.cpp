/*
 * Checks that render_report gives the exact text for a RunError, and checks RunError's helpers.
 * The report is "Error: " and the message. When there are causes, it adds a blank line, "Caused
 * by:" and the causes. A single cause is indented four spaces. Two or more causes are numbered
 * from 0. The tests also cover context(), which pushes the old message down, and system(), which
 * builds a message from an error number.
 */
#include "run-error.h"

#include <gtest/gtest.h>

namespace quarnel {
namespace {

struct ReportCase {
  const char* name;
  RunError error;
  const char* want;
};

// In MultiLineNumbered, the line "b" is indented seven spaces so it lines up under "a", past "0:
// ". In ElevenCauses, index 10 takes the place of one leading space ("   10:" against "    9:"),
// so every cause text starts in the same column.
const ReportCase kReportCases[] = {
    {"NoCause", RunError("link error: missing entry symbol main"),
     "Error: link error: missing entry symbol main\n"},
    {"OneCause", RunError("read a.o", {"No such file or directory (os error 2)"}),
     "Error: read a.o\n\nCaused by:\n    No such file or directory (os error 2)\n"},
    {"TwoCauses", RunError("outer", {"middle", "inner"}),
     "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n"},
    {"MultiLineOneCause", RunError("outer\nstays", {"first\nsecond"}),
     "Error: outer\nstays\n\nCaused by:\n    first\n    second\n"},
    {"MultiLineNumbered", RunError("outer", {"a\nb", "c"}),
     "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
    {"ElevenCauses", RunError("outer", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}),
     "Error: outer\n\nCaused by:\n    0: 0\n    1: 1\n    2: 2\n    3: 3\n    4: 4\n    5: 5\n"
     "    6: 6\n    7: 7\n    8: 8\n    9: 9\n   10: 10\n"},
};

// Only the case name is printed, so gtest names a failing case instead of dumping the struct's
// bytes.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ReportTest : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportTest, RendersExactText) { EXPECT_EQ(render_report(GetParam().error), GetParam().want); }

// Each instance is named after its case, for example TwoCauses, rather than after its position in
// kReportCases.
INSTANTIATE_TEST_SUITE_P(All, ReportTest, testing::ValuesIn(kReportCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(RunError, ContextMovesTheMessageToTheFirstCause) {
  // context("read x") makes "read x" the new message. The old message "inner" becomes cause 0,
  // ahead of the existing cause "deeper", which becomes cause 1.
  RunError error = RunError("inner", {"deeper"}).context("read x");
  EXPECT_EQ(render_report(error), "Error: read x\n\nCaused by:\n    0: inner\n    1: deeper\n");
}

TEST(RunError, SystemErrorShowsDescriptionAndNumber) {
  EXPECT_EQ(RunError::system(2).message(), "No such file or directory (os error 2)");
  // A system error has no causes, so its report is a single "Error: " line.
  EXPECT_TRUE(RunError::system(2).causes().empty());
}

}  // namespace
}  // namespace quarnel
