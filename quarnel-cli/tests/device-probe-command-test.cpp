/*
 * Tests the device-probe command against a simulated IPU in two ways: as a child process with the
 * simulator library preloaded, and in this process through run_device_probe with a ScopedSim. The
 * simulator is given register values to answer with, or a step to refuse. It records the events
 * and requests it sees in a JSON report, and the tests check that report. A successful run prints
 * one line of four readings followed by attach=PASS, changes no preloaded register, and releases
 * the mapping and the node. A failure prints nothing on stdout, exits 1 and names the failing step
 * with its system error as the one cause.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands.h"
#include "qtest/capture-stdout.h"
#include "qtest/ipu-sim.h"
#include "qtest/process.h"
#include "qtest/temp-dir.h"

namespace quarnel {
namespace {

using qtest::SimOptions;
using Strings = std::vector<std::string>;



// Runs `quarnel device-probe` with the simulated IPU preloaded, answering for `device`.
qtest::ProcessResult probe_with_sim(const qtest::TempDir& dir, const std::string& device, const SimOptions& options,
                                    Strings arguments) {
  qtest::ProcessOptions process;
  // The simulator writes its record to report.json inside the temporary directory, so
  // SimReport::load must read that same dir.file name.
  process.env = qtest::preloaded_sim_environment(QUARNEL_SIM_LIBRARY, device, dir.file("report.json"), options);
  // The binary and the subcommand go in front of the caller's arguments, so an empty list probes
  // the default device.
  arguments.insert(arguments.begin(), {QUARNEL_BINARY, "device-probe"});
  return qtest::run_process(arguments, process);
}

// Builds the standard-error text for a failure with exactly one cause: "Error: " and the message,
// a blank line, "Caused by:", then the cause indented by four spaces.
std::string report_of(const std::string& message, const std::string& cause) {
  return "Error: " + message + "\n\nCaused by:\n    " + cause + "\n";
}

struct ProbeCase {
  const char* name;
  // Offset and value pairs preloaded into the simulator; the expected lines show 0x2000 printed as
  // ccsr, 0x2068 as autoloader, 0x302C as gs1 and 0x3030 as gs2.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> registers;
  std::string line;
};
// Lets GoogleTest name a parameter by its case name instead of printing the struct's bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

// gs1 takes the low half of 0x12345, which is 0x2345, or 9029; 0xFFFF0000 gives 0 and 0x0001000A
// gives 10; a register that is not preloaded reads as zero.
const ProbeCase kProbeCases[] = {
    {"FreshDevice", {}, "ccsr=0x00000000 autoloader=0x00000000 gs1=0 gs2=0 attach=PASS\n"},
    // Eight lower-case digits for the whole words; only the low 16 bits of the HSP registers, in decimal.
    {"PaddedHexAndLowHalves",
     {{0x2000, 0x1F}, {0x2068, 0xDEADBEEF}, {0x302C, 0x12345}, {0x3030, 0xFFFFFFFF}},
     "ccsr=0x0000001f autoloader=0xdeadbeef gs1=9029 gs2=65535 attach=PASS\n"},
    {"FullWidthValues",
     {{0x2000, 0xFFFFFFFF}, {0x2068, 0x80000000}, {0x302C, 0xFFFF0000}, {0x3030, 0x0001000A}},
     "ccsr=0xffffffff autoloader=0x80000000 gs1=0 gs2=10 attach=PASS\n"},
};

class DeviceProbeTest : public testing::TestWithParam<ProbeCase> {};

TEST_P(DeviceProbeTest, PrintsTheFourRegistersAndOnlyReads) {
  const ProbeCase& c = GetParam();
  qtest::TempDir dir;
  const std::string device = dir.file("ipu0");
  auto result = probe_with_sim(dir, device, SimOptions{.registers = c.registers}, {"--device", device});
  EXPECT_EQ(result.out, c.line);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);

  auto report = qtest::SimReport::load(dir.file("report.json"));
  // The mapping is made once and released before the node closes, with exactly the two requests in
  // between.
  EXPECT_EQ(report.events(), (Strings{"open", "map", "request", "request", "unmap", "close"}));
  // Rebuilds the preloaded registers in the report's form, keyed by unpadded lower-case hex such
  // as "0x2068", so equality shows the probe left each one as it was; with no registers the
  // expected map is an empty object.
  nlohmann::json unchanged = nlohmann::json::object();
  for (const auto& [offset, value] : c.registers) {
    char key[16];
    std::snprintf(key, sizeof key, "0x%x", offset);
    unchanged[key] = value;
  }
  EXPECT_EQ(report.json()["registers"], unchanged);
}

INSTANTIATE_TEST_SUITE_P(All, DeviceProbeTest, testing::ValuesIn(kProbeCases),
                         [](const auto& p) { return std::string(p.param.name); });

// With no --device option the command opens /dev/ipu0, which the simulator answers for here, so no
// real node is needed.
TEST(DeviceProbe, OpensDevIpu0WithoutTheOption) {
  qtest::TempDir dir;
  auto result = probe_with_sim(dir, "/dev/ipu0", SimOptions{.registers = {{0x2000, 0x1F}}}, {});
  EXPECT_EQ(result.out, "ccsr=0x0000001f autoloader=0x00000000 gs1=0 gs2=0 attach=PASS\n");
  EXPECT_EQ(result.status, 0);
}

// No simulator is preloaded, so opening the absent node fails with ENOENT, and the same system
// text appears both after the message and as the cause.
TEST(DeviceProbe, WithoutADeviceNodeReportsTheFailedOpen) {
  qtest::TempDir dir;
  const std::string missing = "No such file or directory (os error 2)";
  auto result = qtest::run_process({QUARNEL_BINARY, "device-probe", "--device", dir.file("ipu0")});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, report_of("open IPU device: " + missing, missing));
  EXPECT_EQ(result.status, 1);

  // The default-path half runs only where /dev/ipu0 is absent, since a real node would let the
  // open succeed.
  if (qtest::file_exists("/dev/ipu0")) GTEST_SKIP() << "this machine has an IPU device node";
  auto by_default = qtest::run_process({QUARNEL_BINARY, "device-probe"});
  EXPECT_EQ(by_default.out, "");
  EXPECT_EQ(by_default.err, report_of("open IPU device: " + missing, missing));
  EXPECT_EQ(by_default.status, 1);
}

struct ProbeFailureCase {
  const char* name;
  // The step for the simulator to refuse, optionally followed by a colon and an errno;
  // SetIdRefused gives none and expects os error 5.
  std::string refuse;
  std::string message;
  std::string cause;
  Strings events;  // what the open acquired is released before the report, mapping first
};
void PrintTo(const ProbeFailureCase& c, std::ostream* os) { *os << c.name; }

// Each case fails one step later than the one before it, and the events show that only what was
// acquired gets released: a refused map is followed by close and no unmap.
const ProbeFailureCase kProbeFailures[] = {
    {"NodeRefused", "open IPU device:13", "open IPU device: Permission denied (os error 13)",
     "Permission denied (os error 13)", {"open"}},
    {"MapRefused", "map configuration BAR:19", "map configuration BAR: No such device (os error 19)",
     "No such device (os error 19)", {"open", "map", "close"}},
    {"AttachRefused", "attach IPU:16", "attach IPU: Device or resource busy (os error 16)",
     "Device or resource busy (os error 16)", {"open", "map", "request", "unmap", "close"}},
    {"SetIdRefused", "set IPU ID", "set IPU ID: Input/output error (os error 5)", "Input/output error (os error 5)",
     {"open", "map", "request", "request", "unmap", "close"}},
};

class DeviceProbeFailureTest : public testing::TestWithParam<ProbeFailureCase> {};

TEST_P(DeviceProbeFailureTest, ReportsTheOpenFailureAndPrintsNothing) {
  const ProbeFailureCase& c = GetParam();
  qtest::TempDir dir;
  const std::string device = dir.file("ipu0");
  auto result = probe_with_sim(dir, device, SimOptions{.refuse = {c.refuse}}, {"--device", device});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, report_of(c.message, c.cause));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(qtest::SimReport::load(dir.file("report.json")).events(), c.events);
}

// Runs the same refusals in this process: the Result carries the step's message and exactly one
// cause, and nothing reaches stdout.
TEST_P(DeviceProbeFailureTest, PipelinePassesTheOpenFailureUp) {
  const ProbeFailureCase& c = GetParam();
  qtest::ScopedSim sim(SimOptions{.refuse = {c.refuse}});
  Result<void> probed;
  EXPECT_EQ(qtest::capture_stdout([&] { probed = run_device_probe(Command::DeviceProbe{sim.device()}); }), "");
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message(), c.message);
  EXPECT_EQ(probed.error().causes(), Strings{c.cause});
  EXPECT_EQ(sim.report().events(), c.events);
}

INSTANTIATE_TEST_SUITE_P(All, DeviceProbeFailureTest, testing::ValuesIn(kProbeFailures),
                         [](const auto& p) { return std::string(p.param.name); });

// Checks the requests by name as well, attach IPU before set IPU ID.
TEST(DeviceProbePipeline, PrintsTheLineAndReleasesTheDevice) {
  qtest::ScopedSim sim(SimOptions{.registers = {{0x2000, 0x1F}, {0x302C, 0x12345}}});
  Result<void> probed;
  EXPECT_EQ(qtest::capture_stdout([&] { probed = run_device_probe(Command::DeviceProbe{sim.device()}); }),
            "ccsr=0x0000001f autoloader=0x00000000 gs1=9029 gs2=0 attach=PASS\n");
  EXPECT_TRUE(probed) << probed.error().message();
  auto report = sim.report();
  EXPECT_EQ(report.events(), (Strings{"open", "map", "request", "request", "unmap", "close"}));
  EXPECT_EQ(report.requests(), (Strings{"attach IPU", "set IPU ID"}));
}

// The string is built with length 11 so the NUL after "/dev/ipu0" and the trailing x stay in it;
// the path is rejected with no cause and nothing is printed.
TEST(DeviceProbePipeline, PathWithNulIsInvalidDeviceData) {
  Result<void> probed;
  EXPECT_EQ(qtest::capture_stdout(
                [&] { probed = run_device_probe(Command::DeviceProbe{std::string("/dev/ipu0\0x", 11)}); }),
            "");
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message(), "invalid device data: NUL in path");
  EXPECT_TRUE(probed.error().causes().empty());
}

}  // namespace
}  // namespace quarnel
