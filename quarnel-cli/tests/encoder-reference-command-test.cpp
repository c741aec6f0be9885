#include <gtest/gtest.h>

#include "commands.h"
#include "qtest/capture-stdout.h"
#include "qtest/process.h"

namespace quarnel {
namespace {

// Worked out independently of this code: every step of the block rounded to
// single precision in the stated order, with the C library's expf and tanhf.
constexpr const char* kSummary =
    "elements=2048 checksum=-508.963409424 min=-24.064968109 max=24.023117065\n";

// The same fixed line, from the pipeline in this process and from the executable.
TEST(EncoderReferenceCommand, PrintsTheSummaryOfTheBlock) {
  Result<void> outcome;
  std::string out = qtest::capture_stdout([&] { outcome = run_encoder_reference({}); });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(out, kSummary);
  qtest::ProcessResult run = qtest::run_process({QUARNEL_BINARY, "encoder-reference"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kSummary);
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace quarnel
