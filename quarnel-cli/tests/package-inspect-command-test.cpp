/*
 * Tests package-inspect, which reads a package file and prints one line of counts. It runs
 * run_package_inspect with standard output captured, and it also runs the executable. Packages
 * come from the library's writer, from a text encoding made by the format's tool, or from written
 * bytes altered on disk. The failure cases run twice, once in process and once through the
 * executable, checking the message, the causes and the printed report.
 */
#include <gtest/gtest.h>

#include <functional>
#include <span>

#include "commands.h"
#include "qtest/capture-stdout.h"
#include "qtest/package-builder.h"
#include "qtest/process.h"
#include "qtest/temp-dir.h"

namespace quarnel {
namespace {


struct InspectRun {
  Result<void> outcome;
  std::string out;
};

// Captures standard output around the call so tests can check that failures print nothing.
InspectRun inspect(const std::string& path) {
  InspectRun run;
  run.out = qtest::capture_stdout([&] { run.outcome = run_package_inspect({path}); });
  return run;
}

// Views the characters as bytes without a terminating zero; kRawBlob yields exactly 15 bytes.
std::vector<std::byte> bytes_of(std::string_view text) {
  auto view = std::as_bytes(std::span(text));
  return {view.begin(), view.end()};
}

// Stored raw, these bytes appear verbatim in the written file, which lets
// package_with_changed_raw_blob find them.
constexpr std::string_view kRawBlob = "raw blob bytes!";

// Three blobs: 4096 zero bytes (stored compressed), 15 bytes of text (stored raw), none.
ipu_package::Application counted_application() {
  ipu_package::Application application;
  application.compiler_version = "9.9-test";
  application.add_blob(std::vector<std::byte>(4096));
  application.add_blob(bytes_of(kRawBlob));
  // An empty blob still counts toward blobs=3 and adds 0 bytes.
  application.add_blob({});
  application.tiles = {
      ipu_package::TileImage{0, 0x4C000, 0, 0, {ipu_package::Segment{0x4C000, 0x1000, 0, 0, 0x1000, 0}}},
      ipu_package::TileImage{1, 0x4C000, 0, 0, {}},
  };
  application.inputs = {ipu_package::Binding{"in", "f32", {4}, {}}};
  application.outputs = {ipu_package::Binding{"a", "f32", {}, {}}, ipu_package::Binding{"b", "f32", {}, {}}};
  // Three default bindings; the summary counts list entries even when they have no name or type.
  application.weights = {ipu_package::Binding{}, ipu_package::Binding{}, ipu_package::Binding{}};
  application.entry_points = {ipu_package::EntryPoint{"main", 0}};
  return application;
}

// uncompressedBytes is the sum of the blob sizes: 4096 + 15 + 0 = 4111.
constexpr const char* kCountedSummary =
    "compiler=9.9-test tiles=2 blobs=3 uncompressedBytes=4111 inputs=1 outputs=2 weights=3 entries=1\n";

TEST(PackageInspect, SummarisesPackageWrittenByTheWriter) {
  qtest::TempDir dir;
  std::string path = dir.file("app.qpk");
  qtest::write_package(path, counted_application());
  InspectRun run = inspect(path);
  ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().message();
  EXPECT_EQ(run.out, kCountedSummary);
}

// A package made from text by the format's own tool, with digests worked out by hand:
// the blob's is SHA-256("abc"), the build digest is SHA-256 over 01 00 00 00,
// "text-made", the blob digest, tile 5's number and entry point and its segment.
TEST(PackageInspect, ReadsPackageEncodedByTheFormatsTool) {
  qtest::TempDir dir;
  std::string path = dir.write(
      "encoded.qpk",
      qtest::encode_package_text(
          "(schemaVersion = 1, compilerVersion = \"text-made\", target = \"ipu21\", tileMemoryBase = 0x4C000,"
          " tileMemorySize = 0x9C000,"
          " blobs = [(sha256 = 0x\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\","
          "   uncompressedSize = 3, codec = raw, data = \"abc\")],"
          " tiles = [(physicalTile = 5, entryPoint = 0x4C000, commandAddress = 7, diagnosticAddress = 9,"
          "   segments = [(address = 0x4C000, memorySize = 16, blobIndex = 0, blobOffset = 0, fileSize = 3)])],"
          " outputs = [(name = \"y\", dtype = \"f16\", shape = [1, 2])],"
          " entryPoints = [(name = \"a\"), (name = \"b\", command = 1)],"
          " buildDigest = 0x\"9b870553f6949b35688d4ade15f8e2a90bbfd9a902ee67d30d7c6e3f90f61b32\")"));
  InspectRun run = inspect(path);
  ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().message();
  // The text has no inputs or weights lists, so both count 0; two entry points give entries=2.
  EXPECT_EQ(run.out, "compiler=text-made tiles=1 blobs=1 uncompressedBytes=3 inputs=0 outputs=1 weights=0 entries=2\n");
}

// The package of counted_application() with one byte of its raw blob changed.
std::string package_with_changed_raw_blob(const qtest::TempDir& dir) {
  std::string path = dir.file("changed.qpk");
  qtest::write_package(path, counted_application());
  std::string bytes = qtest::read_file(path);
  // Searching by text works because this blob is stored raw.
  size_t at = bytes.find(kRawBlob);
  EXPECT_NE(at, std::string::npos);
  // Flipping bit 0x20 of the blob's fourth byte leaves the stored digest unchanged, so reading
  // fails the digest check.
  bytes[at + 3] ^= 0x20;
  return dir.write("changed.qpk", bytes);
}

struct FailureCase {
  const char* name;
  // Builds the input in the test's directory and returns its path; it may create files.
  std::function<std::string(const qtest::TempDir&)> make;
  std::string message;
  std::vector<std::string> causes;
  std::string report;  // what the executable prints on standard error
};

// Names each case in test output instead of dumping its fields.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// A missing file gives the bare system error, while files that are opened but cannot be parsed
// carry a Cap'n Proto prefix and the reader's text as their cause.
const FailureCase kFailureCases[] = {
    {"MissingFile", [](const qtest::TempDir& dir) { return dir.file("missing.qpk"); },
     "No such file or directory (os error 2)", {}, "Error: No such file or directory (os error 2)\n"},
    {"EmptyFile", [](const qtest::TempDir& dir) { return dir.write("empty.qpk", std::string_view()); },
     "Cap'n Proto error: Premature end of file", {"Premature end of file"},
     "Error: Cap'n Proto error: Premature end of file\n\nCaused by:\n    Premature end of file\n"},
    {"ChangedRawBlobByte", package_with_changed_raw_blob, "invalid package: blob digest mismatch", {},
     "Error: invalid package: blob digest mismatch\n"},
    {"Directory", [](const qtest::TempDir& dir) { return dir.path(); },
     "Cap'n Proto error: Failed: Is a directory (os error 21)", {"Failed: Is a directory (os error 21)"},
     "Error: Cap'n Proto error: Failed: Is a directory (os error 21)\n\nCaused by:\n"
     "    Failed: Is a directory (os error 21)\n"},
};

class PackageInspectFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(PackageInspectFailureTest, PassesFailureUpAndPrintsNothing) {
  qtest::TempDir dir;
  InspectRun run = inspect(GetParam().make(dir));
  ASSERT_FALSE(run.outcome.has_value());
  EXPECT_EQ(run.outcome.error().message(), GetParam().message);
  EXPECT_EQ(run.outcome.error().causes(), GetParam().causes);
  EXPECT_EQ(run.out, "");
}

// The same cases through the executable: each failure exits with status 1 and prints the report
// only on standard error.
TEST_P(PackageInspectFailureTest, ExecutableReportsFailure) {
  qtest::TempDir dir;
  qtest::ProcessResult result = qtest::run_process({QUARNEL_BINARY, "package-inspect", GetParam().make(dir)});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(All, PackageInspectFailureTest, testing::ValuesIn(kFailureCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The executable prints the same summary line as the in-process call.
TEST(PackageInspect, ExecutablePrintsSummary) {
  qtest::TempDir dir;
  std::string path = dir.file("app.qpk");
  qtest::write_package(path, counted_application());
  qtest::ProcessResult result = qtest::run_process({QUARNEL_BINARY, "package-inspect", path});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kCountedSummary);
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace quarnel
