/*
 * Tests the load command, which reads a package, a bootloader ELF and a device configuration and
 * loads every tile of an IPU device, against a simulator that writes a JSON report of what the
 * device saw. Each case runs twice. One run calls run_load in process, with the simulator linked
 * in and its settings passed through environment variables. The other runs the executable with the
 * simulator preloaded. Inputs writes three valid input files into a temporary directory. Failure
 * cases spoil one of them or set SimOptions, then check the error text and the exact driver
 * requests, autoloader accesses and marks the report records. A last suite signals the process
 * mid-load and checks that it finishes and puts the device back.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "qtest/capture-stdout.h"
#include "qtest/elf-builder.h"
#include "qtest/ipu-sim.h"
#include "qtest/load-fixtures.h"
#include "qtest/package-builder.h"
#include "qtest/process.h"
#include "qtest/temp-dir.h"

namespace quarnel {
namespace {

using qtest::SimOptions;
using Strings = std::vector<std::string>;
using Bytes = std::vector<std::byte>;



// Restores the calling thread's signal mask, which a load blocks for good.
class SignalMaskGuard {
 public:
  // Saves the mask on construction and puts it back on destruction, so an in-process load does not
  // leave signals blocked for the tests after it.
  SignalMaskGuard() { pthread_sigmask(SIG_SETMASK, nullptr, &saved_); }
  ~SignalMaskGuard() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalMaskGuard(const SignalMaskGuard&) = delete;
  SignalMaskGuard& operator=(const SignalMaskGuard&) = delete;

 private:
  sigset_t saved_{};
};

// The configuration sets CCSR, which the loader then saves, clears and restores.
constexpr std::uint32_t kCcsr = 0x00000406;
// Offset/value pairs written as the configuration. expect_loaded finds the first pair, CCSR at
// 0x2000, both as the very first write and restored near the end.
const std::vector<std::pair<std::uint32_t, std::uint32_t>> kConfiguration = {{0x2000, kCcsr}, {0x3030, 0x5}};

// The three input files of a load, in a directory of their own.
struct Inputs {
  qtest::TempDir dir;
  std::string package = dir.file("app.qpkg");
  std::string bootloader = dir.file("boot.elf");
  std::string configuration = dir.file("ipu.cfg");
  std::string device = dir.file("ipu0");
  std::string report = dir.file("report.json");

  // Writes a package with the given tile count, a bootloader ELF around a 2000-byte image, and the
  // configuration. device and report are only paths for the simulator to use.
  explicit Inputs(std::size_t tiles) {
    qtest::write_package(package, qtest::loader_application(tiles));
    dir.write("boot.elf", qtest::bootloader_file(qtest::bootloader_image(2000)));
    dir.write("ipu.cfg", qtest::configuration_image(kConfiguration));
  }

  // Reads the paths at call time, so a failure case can repoint one of them before the command is
  // built.
  Command::Load command(std::uint32_t final_mark = 0) const {
    return Command::Load{package, bootloader, configuration, final_mark, device};
  }
};

struct Outcome {
  Result<void> result;
  std::string out;
};

// The pipeline itself, in this process, against the linked-in simulator.
Outcome run_in_process(const Inputs& inputs, const SimOptions& options, std::uint32_t final_mark = 0) {
  SignalMaskGuard mask;
  // The simulator takes its settings from environment variables; a nullopt value means that
  // variable must be absent.
  for (const auto& [name, value] : qtest::sim_environment(inputs.device, inputs.report, options)) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  Outcome outcome;
  outcome.out = qtest::capture_stdout([&] { outcome.result = run_load(inputs.command(final_mark)); });
  // Afterwards the variables named for default options are unset, so later tests start without
  // them.
  for (const auto& [name, value] : qtest::sim_environment(inputs.device, inputs.report, {})) ::unsetenv(name.c_str());
  return outcome;
}

// The real executable with the simulator preloaded.
qtest::ProcessResult run_binary(const Inputs& inputs, const SimOptions& options, Strings extra = {}) {
  qtest::ProcessOptions process;
  process.env = qtest::preloaded_sim_environment(QUARNEL_SIM_LIBRARY, inputs.device, inputs.report, options);
  Strings arguments = {QUARNEL_BINARY, "load", inputs.package, inputs.bootloader, inputs.configuration,
                       "--device", inputs.device};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return qtest::run_process(arguments, process);
}

// The handover kind of each mark in the report, in arrival order.
Strings handovers(const qtest::SimReport& report) {
  Strings kinds;
  for (const auto& mark : report.mark_events()) kinds.push_back(mark["handover"].get<std::string>());
  return kinds;
}

// The driver requests every load makes, in this order, before the host buffer is attached. A
// failure after the reset shows exactly these requests.
const Strings kResetRequests = {"attach IPU",         "set IPU ID",   "stop monitoring",     "ICU mailbox transaction",
                                "start monitoring",   "accumulate errors", "notify reset", "set secondary IPU ID"};

Strings with_reset(Strings more) {
  Strings all = kResetRequests;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// What a successful load shows in the report: every tile got its image, the
// marks came in order and the device was started after the load.
void expect_loaded(const qtest::SimReport& report, std::size_t tiles, std::uint32_t final_mark) {
  // Any fault the simulator noted fails the check, even when the command itself reported success.
  EXPECT_EQ(report.json()["faults"], nlohmann::json::array());
  const ipu_package::Application application = qtest::loader_application(tiles);
  const auto& received = report.json()["tiles"];
  EXPECT_EQ(received.size(), tiles);
  for (const auto& tile : application.tiles) {
    auto image = application.tile_image(tile.physical_tile);
    ASSERT_TRUE(image);
    // Each tile's received image is compared, by digest, with the package's own image for that
    // physical tile.
    EXPECT_EQ(received[std::to_string(tile.physical_tile)]["sha256"], qtest::received_digest(*image))
        << "tile " << tile.physical_tile;
  }
  // One batch mark per 64 tiles, then the sentinel, final and start marks. For example, 64 tiles
  // give four marks and 2048 tiles give 35.
  Strings expected(tiles / 64, "batch");
  expected.insert(expected.end(), {"execute sentinel", "final", "none"});
  EXPECT_EQ(handovers(report), expected);
  const auto marks = report.mark_events();
  ASSERT_GE(marks.size(), 2u);
  // The final mark is second to last, just before the start mark.
  EXPECT_EQ(marks[marks.size() - 2]["value"], final_mark);
  EXPECT_EQ(report.requests(), with_reset({"attach host buffer", "detach host buffer"}));

  // The configuration comes first; the load ends with the host control value
  // written once more and the start mark, after the guard's two restores.
  const auto writes = report.writes();
  ASSERT_GE(writes.size(), 4u);
  EXPECT_EQ(writes[0], (std::pair<std::uint32_t, std::uint32_t>{0x2000, kCcsr}));
  EXPECT_EQ(writes[writes.size() - 3], (std::pair<std::uint32_t, std::uint32_t>{0x2000, kCcsr}));
  EXPECT_EQ(writes[writes.size() - 2], (std::pair<std::uint32_t, std::uint32_t>{0x3044, 0x800}));
  EXPECT_EQ(writes.back(), (std::pair<std::uint32_t, std::uint32_t>{0x302C, 1}));
  // The 2000-byte bootloader image arrives at the device as 2048 bytes.
  EXPECT_EQ(report.bootloader_image().size(), 2048u);
}

// final_mark is what the command is given, and expected_final_mark is what the report must show.
// With 0 the loader uses the batch count: 64/64 = 1 and 1472/64 = 23.
struct LoadCase {
  const char* name;
  std::size_t tiles;
  std::uint32_t final_mark;
  std::uint32_t expected_final_mark;
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

const LoadCase kLoadCases[] = {
    {"OneBatch", 64, 0, 1},
    {"RuntimeFixtureTileCount", 1472, 0, 23},
    {"AllTilesWithAGivenFinalMark", 2048, 40000, 40000},
};

class LoadCommandTest : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadCommandTest, PipelineLoadsEveryTileStartsAndConfirms) {
  const LoadCase& c = GetParam();
  Inputs inputs(c.tiles);
  const auto began = std::chrono::steady_clock::now();
  Outcome outcome = run_in_process(inputs, {}, c.final_mark);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(outcome.result) << outcome.result.error().message();
  // The single output line gives the tile count and the direct load result.
  EXPECT_EQ(outcome.out, "tiles=" + std::to_string(c.tiles) + " directLoad=PASS\n");
  // The confirmation waits 100 ms after the start mark.
  EXPECT_GE(took, std::chrono::milliseconds(100));
  expect_loaded(qtest::SimReport::load(inputs.report), c.tiles, c.expected_final_mark);
}

TEST_P(LoadCommandTest, CommandLoadsEveryTileStartsAndConfirms) {
  const LoadCase& c = GetParam();
  Inputs inputs(c.tiles);
  Strings extra;
  // --final-mark is passed only when the case sets one, so a case with 0 exercises the
  // executable's default.
  if (c.final_mark != 0) extra = {"--final-mark", std::to_string(c.final_mark)};
  auto result = run_binary(inputs, {}, extra);
  EXPECT_EQ(result.out, "tiles=" + std::to_string(c.tiles) + " directLoad=PASS\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  expect_loaded(qtest::SimReport::load(inputs.report), c.tiles, c.expected_final_mark);
}

INSTANTIATE_TEST_SUITE_P(All, LoadCommandTest, testing::ValuesIn(kLoadCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Inputs first writes a 64-tile package. package-runtime-fixture then overwrites it with a package
// of the built kernel, which loads onto 1472 tiles.
TEST(LoadCommand, RuntimeFixturePackageLoadsWithItsDefaultTileCount) {
  Inputs inputs(64);
  qtest::ElfBuilder kernel;
  // The kernel's text is a 40-byte image. The global function symbol quarnel_start sits at offset
  // 0 in the section index that add_text returned.
  const std::size_t text = kernel.add_text(".text", qtest::bootloader_image(40));
  kernel.add_symbol({"quarnel_start", 0, 0, qtest::elf::kStbGlobal, qtest::elf::kSttFunc,
                     static_cast<std::uint16_t>(text)});
  const std::string object = inputs.dir.write("kernel.o", kernel.build());
  auto packaged = qtest::run_process({QUARNEL_BINARY, "package-runtime-fixture", object, "-o", inputs.package});
  ASSERT_EQ(packaged.status, 0) << packaged.err;

  auto result = run_binary(inputs, {});
  EXPECT_EQ(result.out, "tiles=1472 directLoad=PASS\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  const qtest::SimReport report = qtest::SimReport::load(inputs.report);
  EXPECT_EQ(report.json()["faults"], nlohmann::json::array());
  // Every tile holds the 40 linked bytes, then zeros to the segment's 0x4134 bytes.
  auto image = qtest::bootloader_image(40);
  image.resize(0x4134);
  const auto& tiles = report.json()["tiles"];
  ASSERT_EQ(tiles.size(), 1472u);
  for (const auto& [tile, received] : tiles.items()) EXPECT_EQ(received["sha256"], qtest::received_digest(image)) << tile;
  const auto marks = report.mark_events();
  // 23 batches for 1472 tiles, plus the sentinel, final and start marks. The final mark, at index
  // 24, carries 23.
  ASSERT_EQ(marks.size(), 23u + 3u);
  EXPECT_EQ(marks[24]["handover"], "final");
  EXPECT_EQ(marks[24]["value"], 23);
}

// One failed load: the spoiled input or simulator setting that causes it, the expected error, and
// what the report must record.
struct FailureCase {
  const char* name;
  std::size_t tiles;
  std::function<void(Inputs&)> spoil;  // breaks one input
  SimOptions options;
  std::uint32_t final_mark;
  std::string message;
  Strings causes;
  // What the device saw: nullopt when it was never opened, else the driver
  // requests made; whether the autoloader was touched; the marks' handovers.
  std::optional<Strings> requests;
  bool autoloader_touched;
  Strings handovers;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const std::string kNoSuchFile = "No such file or directory (os error 2)";

// Overwrites the bootloader file with the given bytes when the case runs.
std::function<void(Inputs&)> bootloader_of(Bytes file) {
  return [file](Inputs& inputs) { inputs.dir.write("boot.elf", file); };
}

// Two load segments, both at 0x4C000, which the loader rejects as more than one.
Bytes two_bootloader_segments() {
  qtest::ElfBuilder builder;
  builder.file_type(qtest::elf::kTypeExec);
  for (int i = 0; i < 2; ++i) builder.add_segment({.virtual_address = 0x4C000, .contents = Bytes(8)});
  return builder.build();
}

// A single segment at 0x4C004, which the loader does not take as the bootloader segment.
Bytes segment_elsewhere() {
  qtest::ElfBuilder builder;
  builder.file_type(qtest::elf::kTypeExec);
  builder.add_segment({.virtual_address = 0x4C004, .contents = Bytes(8)});
  return builder.build();
}

// Errors raised before the device is opened leave no report (nullopt). A refused open leaves a
// report with no requests. Later failures show the reset sequence, and only the last two get far
// enough to touch the autoloader. 63 tiles is not a whole number of 64-tile batches. 70000 exceeds
// 16 bits and fails after the batch and sentinel marks.
const FailureCase kFailureCases[] = {
    {"MissingPackage", 64, [](Inputs& inputs) { inputs.package = inputs.dir.file("none.qpkg"); }, {}, 0,
     kNoSuchFile, {}, std::nullopt, false, {}},
    {"MissingBootloader", 64, [](Inputs& inputs) { inputs.bootloader = inputs.dir.file("none.elf"); }, {}, 0,
     kNoSuchFile, {}, std::nullopt, false, {}},
    {"MissingConfiguration", 64, [](Inputs& inputs) { inputs.configuration = inputs.dir.file("none.cfg"); }, {}, 0,
     kNoSuchFile, {}, std::nullopt, false, {}},
    {"SignalMaskRefused", 64, [](Inputs&) {}, {.sigmask_errno = 22}, 0,
     "block device interrupt signals: Invalid argument (os error 22)", {"Invalid argument (os error 22)"},
     std::nullopt, false, {}},
    {"DeviceRefused", 64, [](Inputs&) {}, {.refuse = {"open IPU device:13"}}, 0,
     "open IPU device: Permission denied (os error 13)", {"Permission denied (os error 13)"}, Strings{}, false, {}},
    {"ResetAnsweredWrongly", 64, [](Inputs&) {}, {.reset_word = 0x4079020E}, 0,
     "invalid device data: unexpected ICU reset response", {},
     Strings{"attach IPU", "set IPU ID", "stop monitoring", "ICU mailbox transaction"}, false, {}},
    {"ConfigurationWithAWrongMagic", 64,
     [](Inputs& inputs) { inputs.dir.write("ipu.cfg", std::string_view("IPUCFG2\0\0\0\0\0", 12)); }, {}, 0,
     "invalid device data: bad configuration image", {}, kResetRequests, false, {}},
    {"BootloaderSegmentMissing", 64, bootloader_of(segment_elsewhere()), {}, 0,
     "invalid device data: missing bootloader segment", {}, kResetRequests, false, {}},
    {"BootloaderSegmentTwice", 64, bootloader_of(two_bootloader_segments()), {}, 0,
     "invalid device data: multiple bootloader load segments", {}, kResetRequests, false, {}},
    {"BootloaderTooLong", 64, bootloader_of(qtest::bootloader_file(qtest::bootloader_image(4097))), {}, 0,
     "invalid device data: bootloader exceeds descriptor area", {}, kResetRequests, false, {}},
    {"BootloaderNotAnObjectFile", 64, bootloader_of(Bytes(10)), {}, 0,
     "ELF error: Invalid ELF header size or alignment", {"Invalid ELF header size or alignment"}, kResetRequests,
     false, {}},
    {"IncompleteBatches", 63, [](Inputs&) {}, {}, 0, "invalid device data: tile count is not complete loader batches",
     {}, kResetRequests, false, {}},
    {"FinalMarkAboveSixteenBits", 64, [](Inputs&) {}, {}, 70000, "invalid device data: HSP mark out of range", {},
     with_reset({"attach host buffer", "detach host buffer"}), true, {"batch", "execute sentinel"}},
    {"BatchNeverAcknowledged", 64, [](Inputs&) {}, {.mark_acks = 0, .fast_clock = true}, 0,
     "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, observed 1", {},
     with_reset({"attach host buffer", "detach host buffer"}), true, {"batch"}},
};

// Whether the autoloader's registers were accessed at all.
bool autoloader_touched(const qtest::SimReport& report) {
  // Either a recorded bootloader image or any access to offset 0x2068 or 0x206c counts as touching
  // the autoloader.
  if (!report.json()["bootloader"].is_null()) return true;
  for (const auto& access : report.json()["accesses"]) {
    if (access["offset"] == "0x2068" || access["offset"] == "0x206c") return true;
  }
  return false;
}

void expect_device_saw(const FailureCase& c, const Inputs& inputs) {
  // No expected requests means the device must never have been opened, so the simulator wrote no
  // report at all.
  if (!c.requests) {
    EXPECT_FALSE(qtest::file_exists(inputs.report)) << "the device was opened";
    return;
  }
  const qtest::SimReport report = qtest::SimReport::load(inputs.report);
  EXPECT_EQ(report.requests(), *c.requests);
  EXPECT_EQ(autoloader_touched(report), c.autoloader_touched);
  EXPECT_EQ(handovers(report), c.handovers);
  // Nothing is written after a failed load: the host control value only by the loader, no start mark.
  std::size_t host_control_writes = 0;
  // Counts writes to 0x3044. The count must be one when the autoloader was touched and zero
  // otherwise.
  for (const auto& [offset, value] : report.writes()) host_control_writes += offset == 0x3044 ? 1 : 0;
  EXPECT_EQ(host_control_writes, c.autoloader_touched ? 1u : 0u);
}

class LoadCommandFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(LoadCommandFailureTest, PipelineStopsAtTheFailingStep) {
  const FailureCase& c = GetParam();
  Inputs inputs(c.tiles);
  // The spoiling runs after Inputs wrote the valid files and before the command is built from the
  // paths.
  c.spoil(inputs);
  Outcome outcome = run_in_process(inputs, c.options, c.final_mark);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message(), c.message);
  EXPECT_EQ(outcome.result.error().causes(), c.causes);
  EXPECT_EQ(outcome.out, "");
  expect_device_saw(c, inputs);
}

// The error report as the user reads it, for a failure with no cause or one:
// "Error: " and the message; then, with a cause, an empty line, "Caused by:"
// and the cause indented by four blanks.
std::string report_of(const std::string& message, const Strings& causes) {
  // A case with more than one cause would need a format this helper does not build, so it fails
  // here.
  EXPECT_LE(causes.size(), 1u) << "a load failure has at most one cause";
  std::string report = "Error: " + message + "\n";
  if (!causes.empty()) report += "\nCaused by:\n    " + causes.front() + "\n";
  return report;
}

TEST_P(LoadCommandFailureTest, CommandReportsTheFailingStep) {
  const FailureCase& c = GetParam();
  Inputs inputs(c.tiles);
  c.spoil(inputs);
  Strings extra;
  if (c.final_mark != 0) extra = {"--final-mark", std::to_string(c.final_mark)};
  auto result = run_binary(inputs, c.options, extra);
  EXPECT_EQ(result.out, "");
  // Standard error must equal the report exactly, with nothing ahead of it.
  EXPECT_EQ(result.err, report_of(c.message, c.causes));
  EXPECT_EQ(result.status, 1);
  expect_device_saw(c, inputs);
}

INSTANTIATE_TEST_SUITE_P(All, LoadCommandFailureTest, testing::ValuesIn(kFailureCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(LoadCommand, UnreadablePackageIsReportedBeforeAnyOtherFileIsRead) {
  Inputs inputs(64);
  inputs.dir.write("app.qpkg", std::string_view("not a package"));
  // The bootloader is missing as well, so getting the package's error shows the package is read
  // first.
  inputs.bootloader = inputs.dir.file("none.elf");
  // The package reader's own error, passed up unchanged: the first word,
  // "not " read little-endian, plus one is the segment count.
  Outcome outcome = run_in_process(inputs, {});
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message(), "Cap'n Proto error: Too many or too few segments 544501615");
  EXPECT_EQ(outcome.result.error().causes(), Strings{"Too many or too few segments 544501615"});
  // No report means the device was never opened.
  EXPECT_FALSE(qtest::file_exists(inputs.report));
}

// A load interrupted while a mark is held, and the output and exit status it must end with.
struct SignalCase {
  const char* name;
  SimOptions options;
  std::string out;
  int status;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

// While the first batch's mark is held, the test interrupts and terminates
// the process; it still finishes what it started, then ends normally.
const SignalCase kSignalCases[] = {
    {"LoadFinishes", {.hold_mark = SimOptions::Hold{1, 300, ""}}, "tiles=64 directLoad=PASS\n", 0},
    {"TimeoutIsReported", {.mark_acks = 0, .fast_clock = true, .hold_mark = SimOptions::Hold{1, 300, ""}}, "", 1},
};

class LoadCommandSignalTest : public testing::TestWithParam<SignalCase> {};

TEST_P(LoadCommandSignalTest, InterruptAndTerminationWaitForTheLoad) {
  const SignalCase& c = GetParam();
  Inputs inputs(64);
  SimOptions options = c.options;
  // The notice file is named here because it must live in this test's directory.
  options.hold_mark->notice = inputs.dir.file("held");
  std::thread interrupter([&] {
    // The simulator writes the host's process id once the held mark arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!qtest::file_exists(options.hold_mark->notice) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!qtest::file_exists(options.hold_mark->notice)) return;
    // The pid read from the notice is the executable's own, so both signals reach the process
    // doing the load.
    const pid_t pid = std::stoi(qtest::read_file(options.hold_mark->notice));
    ::kill(pid, SIGINT);
    ::kill(pid, SIGTERM);
  });
  auto result = run_binary(inputs, options);
  interrupter.join();
  ASSERT_TRUE(qtest::file_exists(options.hold_mark->notice)) << "the held mark never arrived";
  // A signal of 0 means the process exited by itself rather than being ended by SIGINT or SIGTERM.
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, c.out);
  const qtest::SimReport report = qtest::SimReport::load(inputs.report);
  EXPECT_EQ(report.json()["faults"], nlohmann::json::array());
  // However it ended, the device was put back in order and released.
  EXPECT_EQ(report.register_value(0x2000), kCcsr);
  EXPECT_EQ(report.events().back(), "close");
}

INSTANTIATE_TEST_SUITE_P(All, LoadCommandSignalTest, testing::ValuesIn(kSignalCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quarnel
