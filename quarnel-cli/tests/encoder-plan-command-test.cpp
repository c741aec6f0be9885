/*
 * Tests the encoder-plan command in this process through run_encoder_plan with stdout captured,
 * and as the built executable. A successful run writes the schedule as JSON to the output path and
 * prints one summary line ending in that path. The tests check the summary and file contents for
 * 64, 4 and 1 tiles, check that rewrites are byte-identical and truncating, and check that zero
 * tiles fails before any file is created. They also cover how a write error is reported and how a
 * path that is not UTF-8 is shown.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "qtest/capture-stdout.h"
#include "qtest/process.h"
#include "qtest/temp-dir.h"

namespace quarnel {
namespace {


// Keeps the returned Result together with whatever the call printed, so a test can check both.
struct PlanRun {
  Result<void> outcome;
  std::string out;
};

// The lambda assigns the outcome inside the capture, so stdout is collected even when the plan
// fails.
PlanRun plan(const std::string& output, std::uint16_t tiles) {
  PlanRun run;
  run.out = qtest::capture_stdout([&] { run.outcome = run_encoder_plan({output, tiles}); });
  return run;
}

struct TilesCase {
  const char* name;
  std::uint16_t tiles;
  // The summary's fixed prefix; the test appends the path and a newline, because the path differs
  // per run.
  const char* summary;  // up to "output="
  std::size_t peak_tiles;
  std::uint64_t peak_on_tile_0;
};

void PrintTo(const TilesCase& c, std::ostream* os) { *os << c.name; }

// The counts vary with tiles: 64 tiles give 17 phases and 360 allocations, while 4 and 1 tiles
// give 15 phases and 88 or 22 allocations.
const TilesCase kTilesCases[] = {
    {"SixtyFour", 64, "ops=15 tensors=22 phases=17 allocations=360 tiles=64 output=", 64, 9216},
    {"Four", 4, "ops=15 tensors=22 phases=15 allocations=88 tiles=4 output=", 4, 55296},
    {"One", 1, "ops=15 tensors=22 phases=15 allocations=22 tiles=1 output=", 1, 221184},
};

class EncoderPlanTilesTest : public testing::TestWithParam<TilesCase> {};

TEST_P(EncoderPlanTilesTest, WritesTheScheduleAndSummarises) {
  qtest::TempDir dir;
  std::string path = dir.file("plan.json");
  PlanRun run = plan(path, GetParam().tiles);
  ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().message();
  EXPECT_EQ(run.out, GetParam().summary + path + "\n");

  std::string text = qtest::read_file(path);
  ASSERT_FALSE(text.empty());
  // The file opens with "{" and a newline and ends on "}" with no trailing newline.
  EXPECT_EQ(text.substr(0, 2), "{\n");
  EXPECT_EQ(text.back(), '}');
  nlohmann::ordered_json json = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(json["tile_count"], GetParam().tiles);
  EXPECT_EQ(json["layouts"].size(), 22u);
  EXPECT_EQ(json["peak_sram"].size(), GetParam().peak_tiles);
  // peak_sram is keyed by tile index as a string, with one entry per tile.
  EXPECT_EQ(json["peak_sram"]["0"], GetParam().peak_on_tile_0);
}

INSTANTIATE_TEST_SUITE_P(All, EncoderPlanTilesTest, testing::ValuesIn(kTilesCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The second file starts as two million 'x' bytes, so matching the fresh file shows the old
// content was truncated and the output is deterministic.
TEST(EncoderPlanCommand, WritesByteIdenticalFilesAndTruncatesOldContent) {
  qtest::TempDir dir;
  std::string first = dir.file("first.json");
  std::string second = dir.write("second.json", std::string(2'000'000, 'x'));
  ASSERT_TRUE(plan(first, 64).outcome.has_value());
  ASSERT_TRUE(plan(second, 64).outcome.has_value());
  EXPECT_EQ(qtest::read_file(first), qtest::read_file(second));
}

// Zero tiles is rejected as invalid compiler options, with no cause and no output, and no file is
// created.
TEST(EncoderPlanCommand, WithoutTilesFailsBeforeTouchingTheOutput) {
  qtest::TempDir dir;
  std::string fresh = dir.file("fresh.json");
  PlanRun run = plan(fresh, 0);
  ASSERT_FALSE(run.outcome.has_value());
  EXPECT_EQ(run.outcome.error().message(), "invalid graph: invalid compiler options");
  EXPECT_TRUE(run.outcome.error().causes().empty());
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(qtest::file_exists(fresh));

  // An existing file keeps its old content when the plan fails.
  std::string existing = dir.write("existing.json", "old");
  ASSERT_FALSE(plan(existing, 0).outcome.has_value());
  EXPECT_EQ(qtest::read_file(existing), "old");
}

// A missing parent directory surfaces as the bare ENOENT text, with no wrapping message and no
// cause.
TEST(EncoderPlanCommand, ReportsAWriteFailureAsTheSystemError) {
  qtest::TempDir dir;
  PlanRun run = plan(dir.file("missing/plan.json"), 64);
  ASSERT_FALSE(run.outcome.has_value());
  EXPECT_EQ(run.outcome.error().message(), "No such file or directory (os error 2)");
  EXPECT_TRUE(run.outcome.error().causes().empty());
  EXPECT_EQ(run.out, "");
}

// The byte 0xFF in the name prints as U+FFFD (EF BF BD) in the summary, while the file is created
// under the raw byte.
TEST(EncoderPlanCommand, ShowsPathBytesThatAreNotUtf8AsReplacementCharacters) {
  qtest::TempDir dir;
  PlanRun run = plan(dir.file("plan\xff.json"), 64);
  ASSERT_TRUE(run.outcome.has_value());
  EXPECT_EQ(run.out, "ops=15 tensors=22 phases=17 allocations=360 tiles=64 output=" + dir.path() +
                         "/plan\xEF\xBF\xBD.json\n");
  EXPECT_TRUE(qtest::file_exists(dir.file("plan\xff.json")));
}

// With no --tiles the executable uses 64, matching the SixtyFour summary, and it prints the output
// path exactly as given, here relative to the working directory.
TEST(EncoderPlanCommand, RunsFromTheCommandLine) {
  qtest::TempDir dir;
  qtest::ProcessOptions in_dir;
  in_dir.working_directory = dir.path();
  qtest::ProcessResult r =
      qtest::run_process({QUARNEL_BINARY, "encoder-plan", "-o", "plan.json"}, in_dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ops=15 tensors=22 phases=17 allocations=360 tiles=64 output=plan.json\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(qtest::read_file(dir.file("plan.json")).back(), '}');

  qtest::ProcessResult four = qtest::run_process(
      {QUARNEL_BINARY, "encoder-plan", "--output", "four.json", "--tiles", "4"}, in_dir);
  EXPECT_EQ(four.status, 0);
  EXPECT_EQ(four.out, "ops=15 tensors=22 phases=15 allocations=88 tiles=4 output=four.json\n");
}

// With no causes, standard error holds only the "Error:" line, with no "Caused by" section.
TEST(EncoderPlanCommand, ReportsNoTilesOnStandardError) {
  qtest::TempDir dir;
  std::string path = dir.file("plan.json");
  qtest::ProcessResult r =
      qtest::run_process({QUARNEL_BINARY, "encoder-plan", "-o", path, "--tiles", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: invalid graph: invalid compiler options\n");
  EXPECT_FALSE(qtest::file_exists(path));
}

}  // namespace
}  // namespace quarnel
