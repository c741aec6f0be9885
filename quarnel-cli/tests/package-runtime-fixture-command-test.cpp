/*
 * Tests package-runtime-fixture, which links one kernel object at a fixed address, writes a
 * package with the same tile image on every tile and prints a summary. Commands run in process
 * with standard output captured, and also through the executable. Written packages are read back
 * with Application::read and with package-inspect. Failure cases record whether the output file is
 * absent, empty or left unchecked afterwards. One test caps the address space to show that running
 * out of memory while building tiles ends in a report with no file written.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "commands.h"
#include "qtest/address-space.h"
#include "qtest/capture-stdout.h"
#include "qtest/elf-builder.h"
#include "qtest/process.h"
#include "qtest/temp-dir.h"
#include "ipu_package/application.h"

namespace quarnel {
namespace {


// A tile's entry point is therefore the link address plus 8.
constexpr std::uint32_t kEntryOffset = 8;  // of the entry symbol in the text section

std::vector<std::byte> text_bytes(size_t size) {
  std::vector<std::byte> bytes(size);
  // A varying pattern, wrapping modulo 256, so a blob with shifted or dropped bytes would not
  // compare equal.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>(i * 13 + 1);
  return bytes;
}

// One text section of `size` bytes defining `entry` 8 bytes in; linked at
// 0x4C014 it becomes the image itself.
std::vector<std::byte> kernel_object(size_t size, const std::string& entry = "quarnel_start") {
  qtest::ElfBuilder builder;
  std::size_t text = builder.add_text(".text", text_bytes(size));
  // A global function symbol in the text section at kEntryOffset.
  builder.add_symbol({entry, kEntryOffset, 0, qtest::elf::kStbGlobal, qtest::elf::kSttFunc,
                      static_cast<std::uint16_t>(text)});
  return builder.build();
}

struct FixtureRun {
  Result<void> outcome;
  std::string out;
};

FixtureRun fixture(const Command::PackageRuntimeFixture& command) {
  FixtureRun run;
  run.out = qtest::capture_stdout([&] { run.outcome = run_package_runtime_fixture(command); });
  return run;
}

ipu_package::Application read_package(const std::string& path) {
  // Opened with O_CLOEXEC and handed to UniqueFd; on failure the test is marked failed and an
  // empty Application is returned, so the caller's checks still run.
  ipu_package::Result<ipu_package::Application> read =
      ipu_package::Application::read(ipu_package::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  EXPECT_TRUE(read.has_value()) << read.error().message();
  return read ? *read : ipu_package::Application{};
}

TEST(PackageRuntimeFixture, WritesOneImageTileForEveryDefaultTile) {
  qtest::TempDir dir;
  // Fields are the object path, the output path and the tile count.
  Command::PackageRuntimeFixture command{dir.write("kernel.o", kernel_object(200)), dir.file("fixture.qpk"), 1472};
  FixtureRun run = fixture(command);
  ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().message();
  // linkedBytes is the text size, 200, and there is one blob because every tile refers to blob 0.
  EXPECT_EQ(run.out, "tiles=1472 linkedBytes=200 blobs=1 output=" + command.output + "\n");

  ipu_package::Application application = read_package(command.output);
  EXPECT_EQ(application.compiler_version, "0.1.0");
  ASSERT_EQ(application.blobs.size(), 1u);
  EXPECT_EQ(application.blobs[0].bytes, text_bytes(200));
  ASSERT_EQ(application.tiles.size(), 1472u);
  // ASSERT inside the loop stops at the first differing tile instead of reporting up to 1472
  // failures.
  for (std::uint32_t tile = 0; tile < 1472; ++tile) {
    // Entry is 0x4C014 + 8 = 0x4C01C; the segment at 0x4C014 spans 0x4134 bytes of memory, and its
    // 200 file bytes come from blob 0 at offset 0.
    ASSERT_EQ(application.tiles[tile],
              (ipu_package::TileImage{tile, 0x4C014 + kEntryOffset, 0, 0x52020,
                                      {ipu_package::Segment{0x4C014, 0x4134, 0, 0, 200, 5}}}));
  }
  EXPECT_EQ(application.entry_points, (std::vector<ipu_package::EntryPoint>{{"worker-gang-test", 0}}));
  EXPECT_TRUE(application.inputs.empty() && application.outputs.empty() && application.weights.empty());
  EXPECT_EQ(application.host_exchange, ipu_package::HostExchange{});

  // package-inspect reads the same file and counts 200 uncompressed bytes in the single blob.
  std::string inspected = qtest::capture_stdout([&] { ASSERT_TRUE(run_package_inspect({command.output})); });
  EXPECT_EQ(inspected, "compiler=0.1.0 tiles=1472 blobs=1 uncompressedBytes=200 inputs=0 outputs=0 weights=0 entries=1\n");
}

struct SummaryCase {
  const char* name;
  size_t image_size;
  std::uint32_t tiles;
  std::string output;  // file name in the test's directory
  std::string summary;  // up to "output=", which the shown path follows
  std::string shown;    // the file name as the summary shows it
};

void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

// 0x4134 is 16692 bytes, exactly the segment's memory size; ImageLongerThanSegment below adds one
// byte and fails.
const SummaryCase kSummaryCases[] = {
    {"ImageFillingTheSegmentExactly", 0x4134, 64, "fixture.qpk", "tiles=64 linkedBytes=16692 blobs=1 output=",
     "fixture.qpk"},
    {"OutputPathNotUtf8", 16, 1, "out\xff.qpk", "tiles=1 linkedBytes=16 blobs=1 output=", "out\xEF\xBF\xBD.qpk"},
};

class PackageRuntimeFixtureSummaryTest : public testing::TestWithParam<SummaryCase> {};

TEST_P(PackageRuntimeFixtureSummaryTest, WritesPackageAndPrintsSummary) {
  qtest::TempDir dir;
  Command::PackageRuntimeFixture command{dir.write("kernel.o", kernel_object(GetParam().image_size)),
                                         dir.file(GetParam().output), GetParam().tiles};
  FixtureRun run = fixture(command);
  ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().message();
  // For the second case, the summary shows the output path with the \xff byte replaced by U+FFFD.
  EXPECT_EQ(run.out, GetParam().summary + dir.file(GetParam().shown) + "\n");
  EXPECT_EQ(read_package(command.output).tiles.size(), GetParam().tiles);
}

INSTANTIATE_TEST_SUITE_P(All, PackageRuntimeFixtureSummaryTest, testing::ValuesIn(kSummaryCases),
                         [](const auto& p) { return std::string(p.param.name); });

// What a failed run leaves at the output path; kUntouched means nothing is checked.
enum class OutputAfter { kMissing, kEmpty, kUntouched };

struct FailureCase {
  const char* name;
  std::function<Command::PackageRuntimeFixture(const qtest::TempDir&)> make;
  std::string message;
  std::vector<std::string> causes;
  OutputAfter output;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Writes object to kernel.o and aims the output at fixture.qpk in dir.
Command::PackageRuntimeFixture in(const qtest::TempDir& dir, std::vector<std::byte> object, std::uint32_t tiles) {
  return {dir.write("kernel.o", object), dir.file("fixture.qpk"), tiles};
}

// Failures before the package is built leave no output, while tile and segment checks leave an
// empty file, so the output is opened before those checks.
const FailureCase kFailureCases[] = {
    {"ObjectMissing",
     [](const qtest::TempDir& dir) {
       // No object file: the error is the bare system message, with no read prefix, and no output
       // is created.
       return Command::PackageRuntimeFixture{dir.file("missing.o"), dir.file("fixture.qpk"), 1};
     },
     "No such file or directory (os error 2)", {}, OutputAfter::kMissing},
    {"EntrySymbolMissing", [](const qtest::TempDir& dir) { return in(dir, kernel_object(16, "main"), 1); },
     "link error: missing entry symbol quarnel_start", {}, OutputAfter::kMissing},
    {"NoTiles", [](const qtest::TempDir& dir) { return in(dir, kernel_object(16), 0); },
     "invalid package: application has no tiles", {}, OutputAfter::kEmpty},
    {"NoTilesOverExistingFile",
     [](const qtest::TempDir& dir) {
       // An older file is truncated to empty as well, not kept.
       dir.write("fixture.qpk", std::string_view("an older package"));
       return in(dir, kernel_object(16), 0);
     },
     "invalid package: application has no tiles", {}, OutputAfter::kEmpty},
    {"ImageLongerThanSegment", [](const qtest::TempDir& dir) { return in(dir, kernel_object(0x4135), 4); },
     "invalid package: invalid segment on tile 0", {}, OutputAfter::kEmpty},
    {"OutputDirectoryMissing",
     [](const qtest::TempDir& dir) {
       Command::PackageRuntimeFixture command = in(dir, kernel_object(16), 1);
       command.output = dir.file("no-such-directory/fixture.qpk");
       return command;
     },
     "No such file or directory (os error 2)", {}, OutputAfter::kMissing},
    {"OutputDeviceFull",
     [](const qtest::TempDir& dir) {
       Command::PackageRuntimeFixture command = in(dir, kernel_object(16), 1);
       // Writes to /dev/full fail with no space left; the device's contents cannot be checked,
       // hence kUntouched.
       command.output = "/dev/full";
       return command;
     },
     "Cap'n Proto error: Failed: No space left on device (os error 28)",
     {"Failed: No space left on device (os error 28)"}, OutputAfter::kUntouched},
};

class PackageRuntimeFixtureFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(PackageRuntimeFixtureFailureTest, PassesFailureUpAndPrintsNothing) {
  qtest::TempDir dir;
  Command::PackageRuntimeFixture command = GetParam().make(dir);
  FixtureRun run = fixture(command);
  ASSERT_FALSE(run.outcome.has_value());
  EXPECT_EQ(run.outcome.error().message(), GetParam().message);
  EXPECT_EQ(run.outcome.error().causes(), GetParam().causes);
  EXPECT_EQ(run.out, "");
  switch (GetParam().output) {
    case OutputAfter::kMissing:
      EXPECT_FALSE(qtest::file_exists(command.output));
      break;
    case OutputAfter::kEmpty:
      EXPECT_EQ(qtest::read_file(command.output), "");
      break;
    case OutputAfter::kUntouched:
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(All, PackageRuntimeFixtureFailureTest, testing::ValuesIn(kFailureCases),
                         [](const auto& p) { return std::string(p.param.name); });

// One tile image per tile is kept in memory. When memory runs out part-way,
// the list built so far is released before the failure is reported: the
// list of 5,000,000 tiles takes 200 MB at once, then every tile its segment,
// in 256 MiB more than the process had.
TEST(PackageRuntimeFixture, TileCountBeyondMemoryEndsInAReport) {
  if (!qtest::address_space_can_be_capped()) GTEST_SKIP() << "no address-space cap under AddressSanitizer";
  qtest::TempDir dir;
  Command::PackageRuntimeFixture command = in(dir, kernel_object(16), 5'000'000);
  // The outcome is reduced to one string inside the capped callback and compared after it returns.
  std::string outcome = qtest::run_with_address_space_headroom(std::uint64_t{256} << 20, [&]() -> std::string {
    Result<void> written = run_package_runtime_fixture(command);
    if (written) return "written";
    // Separates a bare message from one with causes, since only the bare system error is expected.
    return written.error().causes().empty() ? written.error().message() : "an error with causes";
  });
  EXPECT_EQ(outcome, "Cannot allocate memory (os error 12)");
  // No file exists, so memory runs out while the tile list is built, before the output is opened.
  EXPECT_FALSE(qtest::file_exists(command.output));
}

TEST(PackageRuntimeFixture, ExecutableWritesPackageThatInspectReads) {
  qtest::TempDir dir;
  std::string object = dir.write("kernel.o", kernel_object(200));
  std::string output = dir.file("fixture.qpk");
  // Without --tiles the executable uses 1472 tiles, as the expected summary shows.
  qtest::ProcessResult written =
      qtest::run_process({QUARNEL_BINARY, "package-runtime-fixture", object, "--output", output});
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, "tiles=1472 linkedBytes=200 blobs=1 output=" + output + "\n");
  qtest::ProcessResult inspected = qtest::run_process({QUARNEL_BINARY, "package-inspect", output});
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_EQ(inspected.out,
            "compiler=0.1.0 tiles=1472 blobs=1 uncompressedBytes=200 inputs=0 outputs=0 weights=0 entries=1\n");
}

TEST(PackageRuntimeFixture, ExecutableLeavesEmptyOutputForZeroTiles) {
  qtest::TempDir dir;
  std::string object = dir.write("kernel.o", kernel_object(16));
  std::string output = dir.write("fixture.qpk", std::string_view("old"));
  qtest::ProcessResult result = qtest::run_process(
      {QUARNEL_BINARY, "package-runtime-fixture", object, "-o", output, "--tiles", "0"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: invalid package: application has no tiles\n");
  EXPECT_EQ(qtest::read_file(output), "");
}

}  // namespace
}  // namespace quarnel
