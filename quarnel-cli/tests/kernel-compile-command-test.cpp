/*
 * Tests the kernel-compile command, which runs an SDK compiler and then two object-dump steps on a
 * kernel source and prints five key=value lines about the resulting object. The in-process tests
 * call run_kernel_compile directly and capture standard output. KernelCompileBinaryTest instead
 * runs the built executable. Both read back the tool calls the SDK appends to a file named by one
 * environment variable, and steer tool failures through a second variable. Parameterised suites
 * cover how the kernel name comes from the source path, how each tool failure maps to an error
 * message and causes, and what the executable writes to standard error.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "commands.h"
#include "qtest/process.h"
#include "qtest/sdk.h"
#include "qtest/temp-dir.h"

namespace quarnel {
namespace {

// Two defined symbols out of order, one local; an undefined one; relocation
// types 4, 1 and 4 again.
constexpr const char* kKernelSource =
    ".section .text ax\n"
    ".global zeta\n"
    "zeta:\n"
    "  .word 1\n"
    "  .reloc 4 alpha\n"
    "  .word 0\n"
    "  .reloc 1 external\n"
    "  .byte 0\n"
    "  .reloc 4 alpha 8\n"
    "  .word 0\n"
    ".section .data aw\n"
    "alpha:\n"
    "  .word 7\n";

// A text section with one word and no labels or relocations, so both the defined list and the
// relocation list come out empty.
constexpr const char* kBareSource = ".section .text ax\n.word 1\n";

// Hashes the file with the system sha256sum and keeps the first 64 characters, the hex digest,
// dropping the file name the tool appends after it. A non-zero exit fails the test, but the output
// is still cut and returned.
std::string sha256_of_file(const std::string& path) {
  qtest::ProcessResult result = qtest::run_process({"/usr/bin/sha256sum", path});
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out.substr(0, 64);
}

// Each test runs the stand-in SDK, records its calls and starts without faults.
class KernelCompileTest : public testing::Test {
 protected:
  // Builds the command from out_ as it stands at call time, so a test that changes out_ must do so
  // before calling this. The name defaults to "k", which gives k.o and k.json.
  Command::KernelCompile command(const std::string& source, std::optional<std::string> name = "k") const {
    return Command::KernelCompile{source, out_, std::move(name), qtest::sdk_root(), {}};
  }

  // Runs the pipeline in this process and returns what it printed.
  std::string run_captured(const Command::KernelCompile& c, Result<void>& outcome) const {
    // Only standard output is captured. The result goes out through outcome, so a test can check
    // both the printed text and the error.
    testing::internal::CaptureStdout();
    outcome = run_kernel_compile(c);
    return testing::internal::GetCapturedStdout();
  }

  // The calls the SDK tools appended to record_, in the order they were made.
  std::vector<qtest::sdk::ToolCall> calls() const { return qtest::read_tool_calls(record_); }

  // Members are initialised in declaration order, so dir_ must stay first: out_ and record_ are
  // paths inside it.
  qtest::TempDir dir_;
  std::string out_ = dir_.file("out");
  std::string record_ = dir_.file("calls");
  // For the fixture's lifetime, tool calls are recorded into record_ and any fault inherited from
  // the outer environment is cleared.
  qtest::ScopedEnvironment record_env_{qtest::sdk::kRecordVariable, record_};
  qtest::ScopedEnvironment fault_env_{qtest::sdk::kFaultVariable, std::nullopt};
};

// Relocation types 4, 1 and 4 print as [1, 4], sorted and without the repeat. Defined symbols
// print sorted as alpha,zeta. The list includes the local alpha and leaves out the undefined
// external.
TEST_F(KernelCompileTest, PrintsTheFiveLinesInOrder) {
  Result<void> outcome;
  std::string printed = run_captured(command(dir_.write("kernel.tk", kKernelSource)), outcome);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(printed, "object=" + out_ + "/k.o\n" + "metadata=" + out_ + "/k.json\n" +
                         "sha256=" + sha256_of_file(out_ + "/k.o") + "\n" +
                         "defined=alpha,zeta\n"
                         "relocations=[1, 4]\n");
}

// Only the tail is compared, because the path and digest lines vary. The empty lists still keep
// their keys, and the relocation list keeps its brackets.
TEST_F(KernelCompileTest, PrintsEmptyListsForAKernelWithoutSymbolsOrRelocations) {
  Result<void> outcome;
  std::string printed = run_captured(command(dir_.write("bare.tk", kBareSource)), outcome);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_TRUE(printed.ends_with("\ndefined=\nrelocations=[]\n")) << printed;
}

// One way of deriving the kernel name: the source path and name option given, and the name
// expected in the compiler's output path.
struct NameCase {
  const char* name;
  std::string source;
  std::optional<std::string> name_option;
  std::string kernel_name;
};

// Makes gtest show a case by its name rather than dumping its bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

// The name is the last path component minus only its final extension, so "a.b.c" gives "a.b". A
// leading dot is not an extension. A trailing "/" or "/." is ignored. A path ending in ".." or
// made only of "/" gives an empty name. A byte that is not UTF-8 becomes U+FFFD. A name option,
// even an empty one, replaces the derived name.
const NameCase kNameCases[] = {
    {"Stem", "kernels/vector_add.cpp", std::nullopt, "vector_add"},
    {"LastExtensionOnly", "a.b.c", std::nullopt, "a.b"},
    {"LeadingDotIsNoExtension", "dir/.kernel", std::nullopt, ".kernel"},
    {"TrailingSlash", "dir/add.tk/", std::nullopt, "add"},
    {"TrailingDot", "dir/add.tk/.", std::nullopt, "add"},
    {"EndsInParent", "dir/..", std::nullopt, ""},
    {"OnlyRoot", "/", std::nullopt, ""},
    {"InvalidUtf8", "k\xff.tk", std::nullopt, "k\xEF\xBF\xBD"},
    {"NameOptionWins", "kernels/vector_add.cpp", "custom name", "custom name"},
    {"EmptyNameOption", "kernels/vector_add.cpp", "", ""},
};

// Reuses the fixture's temporary directory and call recording, adding a NameCase parameter.
class KernelNameTest : public KernelCompileTest, public testing::WithParamInterface<NameCase> {};

// The compiler records its call before it reads the source, so even a source
// that cannot be read shows the artifact paths built from the name.
TEST_P(KernelNameTest, NamesTheArtifactsAfterTheKernel) {
  Result<void> outcome;
  run_captured(command(GetParam().source, GetParam().name_option), outcome);
  auto recorded = calls();
  // The compiler call is expected even when the load of the source fails, so the outcome itself is
  // not checked.
  ASSERT_FALSE(recorded.empty());
  // The compiler's last argument is its output path, out_/<name>.gp. With an empty name this is
  // out_/.gp.
  EXPECT_EQ(recorded[0].argv.back(), out_ + "/" + GetParam().kernel_name + ".gp");
}

INSTANTIATE_TEST_SUITE_P(All, KernelNameTest, testing::ValuesIn(kNameCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(KernelCompileTest, ShowsAnObjectPathThatIsNotUtf8WithReplacementCharacters) {
  // The directory name ends in byte 0xfe, which is not valid UTF-8. It is set before command()
  // reads out_.
  out_ = dir_.file("out\xfe");
  Result<void> outcome;
  std::string printed = run_captured(command(dir_.write("kernel.tk", kBareSource)), outcome);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  // The printed paths must show that byte as U+FFFD, encoded EF BF BD.
  std::string shown = dir_.path() + "/out\xEF\xBF\xBD";
  EXPECT_TRUE(printed.starts_with("object=" + shown + "/k.o\nmetadata=" + shown + "/k.json\n")) << printed;
}

// One tool failure: the fault handed to the SDK, and the message and causes run_kernel_compile
// must return for it.
struct FailureCase {
  const char* name;
  const char* fault;  // TILE_SDK_FAULT, or null
  std::string message;
  std::vector<std::string> causes;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// A tool that exits prints its exit status, and a tool killed by a signal prints the number with
// its name. Truncating to 19 bytes is reported as a link error without causes. At 20 bytes the
// failure comes from object parsing and carries that parser's message as its one cause.
const FailureCase kFailureCases[] = {
    {"CompilerExits", "tilecc=exit:1", "tool failed: tilecc exited with exit status: 1", {}},
    {"CompilerKilled", "tilecc=signal:9", "tool failed: tilecc exited with signal: 9 (SIGKILL)", {}},
    {"ExtractFails", "extract=exit:1", "tool failed: tile-objdump extract exited with exit status: 1", {}},
    {"MetadataKilled", "metadata=signal:6", "tool failed: tile-objdump metadata exited with signal: 6 (SIGABRT)", {}},
    {"OtherMachine", "extract=machine:0x3e", "link error: ELF machine 0x3e is not Dedovozu", {}},
    {"NotElf32", "extract=truncate:19", "link error: kernel object is not little-endian ELF32", {}},
    {"CutShortHeader", "extract=truncate:20", "object error: Invalid ELF header size or alignment",
     {"Invalid ELF header size or alignment"}},
};

class KernelCompileFailureTest : public KernelCompileTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(KernelCompileFailureTest, PrintsNoneOfTheLines) {
  // Overrides the fixture's cleared fault for this test only. It is destroyed first, which puts
  // back the fixture's unset state.
  qtest::ScopedEnvironment fault(qtest::sdk::kFaultVariable, GetParam().fault);
  Result<void> outcome;
  std::string printed = run_captured(command(dir_.write("kernel.tk", kKernelSource)), outcome);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), GetParam().message);
  EXPECT_EQ(outcome.error().causes(), GetParam().causes);
  // Nothing is printed on any failure, not even the object and metadata paths, which are known
  // before the tools run.
  EXPECT_EQ(printed, "");
}

INSTANTIATE_TEST_SUITE_P(All, KernelCompileFailureTest, testing::ValuesIn(kFailureCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(KernelCompileTest, ReportsAMissingCompilerAsASystemError) {
  Command::KernelCompile c = command(dir_.write("kernel.tk", kKernelSource));
  // An SDK root with no bin/tilecc makes starting the compiler fail with errno 2. This is reported
  // as an I/O error whose single cause is the OS message.
  c.sdk = dir_.file("no-sdk");
  Result<void> outcome;
  EXPECT_EQ(run_captured(c, outcome), "");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(outcome.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

// End to end through the real executable; these wait for the command-line parser.
class KernelCompileBinaryTest : public KernelCompileTest {
 protected:
  void SetUp() override {
    // Every binary test compiles the same kernel, saved as vector_add.tk, so the derived name is
    // vector_add.
    source_ = dir_.write("vector_add.tk", kKernelSource);
  }

  // Runs the executable with the fixture's recording file, and with the fault variable and
  // IPU_SDK_ENABLED removed, so only what a test sets itself reaches the SDK. Tests that need one
  // of those values put it into options beforehand and rely on emplace not replacing it.
  qtest::ProcessResult quarnel(std::vector<std::string> args, qtest::ProcessOptions options = {}) const {
    args.insert(args.begin(), QUARNEL_BINARY);
    options.env.emplace(qtest::sdk::kRecordVariable, record_);
    options.env.emplace(qtest::sdk::kFaultVariable, std::nullopt);
    options.env.emplace("IPU_SDK_ENABLED", std::nullopt);
    return qtest::run_process(args, options);
  }

  std::string source_;
};

TEST_F(KernelCompileBinaryTest, CompilesWithTheSdkOptionAndFlagsAfterTheSeparator) {
  // Everything after "--" goes to the compiler as given, so "-DMSG=two words" stays one argument.
  auto result = quarnel({"kernel-compile", source_, out_, "--sdk", qtest::sdk_root(), "--", "-DN=4", "--fast",
                         "-DMSG=two words"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "object=" + out_ + "/vector_add.o\nmetadata=" + out_ + "/vector_add.json\nsha256=" +
                            sha256_of_file(out_ + "/vector_add.o") + "\ndefined=alpha,zeta\nrelocations=[1, 4]\n");
  auto recorded = calls();
  // Exactly three tools run: the compiler, then extract, then metadata, all on the same .gp file.
  ASSERT_EQ(recorded.size(), 3u);
  std::string gp = out_ + "/vector_add.gp";
  // The fixed target and optimisation flags come first, then the user's flags in order, then the
  // source and "-o" with the output.
  EXPECT_EQ(recorded[0].argv, (std::vector<std::string>{qtest::sdk_root() + "/bin/tilecc", "--target", "ipu21", "-O2",
                                                        "-DN=4", "--fast", "-DMSG=two words", source_, "-o", gp}));
  EXPECT_EQ(recorded[1].argv,
            (std::vector<std::string>{qtest::sdk_root() + "/bin/tile-objdump", "extract", "ipu21", gp}));
  EXPECT_EQ(recorded[2].argv,
            (std::vector<std::string>{qtest::sdk_root() + "/bin/tile-objdump", "metadata", "ipu21", gp}));
  // Each recorded call must report broken_pipe_default as set.
  for (const auto& call : recorded) EXPECT_TRUE(call.broken_pipe_default);
}

TEST_F(KernelCompileBinaryTest, TakesTheSdkRootFromTheEnvironmentWhenTheOptionIsAbsent) {
  qtest::ProcessOptions options;
  // Without --sdk the root comes from IPU_SDK_ENABLED. It is set in options here so that quarnel()
  // keeps it rather than clearing it.
  options.env.emplace("IPU_SDK_ENABLED", qtest::sdk_root());
  auto result = quarnel({"kernel-compile", source_, out_, "--name", "k"}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("object=" + out_ + "/k.o\n")) << result.out;
  ASSERT_FALSE(calls().empty());
  EXPECT_EQ(calls()[0].argv[0], qtest::sdk_root() + "/bin/tilecc");
}

TEST_F(KernelCompileBinaryTest, ResolvesRelativePathsAgainstTheWorkingDirectory) {
  qtest::ProcessOptions options;
  options.working_directory = dir_.path();
  // The SDK root is given relative to dir_, which is the child's working directory, and the
  // compiler must be started under that same relative path.
  std::string sdk = std::filesystem::relative(qtest::sdk_root(), dir_.path()).native();
  auto result = quarnel({"kernel-compile", "vector_add.tk", "rel/out", "--sdk", sdk}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  // Printed paths keep the relative form given on the command line rather than being made
  // absolute.
  EXPECT_TRUE(result.out.starts_with("object=rel/out/vector_add.o\nmetadata=rel/out/vector_add.json\n")) << result.out;
  // The object lands under dir_, which shows the output path was resolved against the child's
  // working directory.
  EXPECT_TRUE(qtest::file_exists(dir_.file("rel/out/vector_add.o")));
  ASSERT_FALSE(calls().empty());
  EXPECT_EQ(calls()[0].argv[0], sdk + "/bin/tilecc");
}

// One failure as the executable reports it, together with the files it leaves behind.
struct ReportCase {
  const char* name;
  const char* fault;         // TILE_SDK_FAULT, or null
  bool missing_sdk;          // point --sdk at a directory without tools
  std::string report;        // the end of standard error
  bool object, metadata;     // whether out/vector_add.{o,json} exist afterwards
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

// The leftover files show how far each run got. A missing tool or a failing compiler leaves
// neither file. A failing extract leaves the object but no metadata. The machine check fails with
// both files already written.
const ReportCase kReportCases[] = {
    {"MissingTool", nullptr, true,
     "Error: I/O error: No such file or directory (os error 2)\n\nCaused by:\n    No such file or directory (os error 2)\n",
     false, false},
    {"CompilerExits", "tilecc=exit:1", false, "Error: tool failed: tilecc exited with exit status: 1\n", false, false},
    {"CompilerKilled", "tilecc=signal:9", false, "Error: tool failed: tilecc exited with signal: 9 (SIGKILL)\n", false,
     false},
    {"ExtractFails", "extract=exit:1", false, "Error: tool failed: tile-objdump extract exited with exit status: 1\n",
     true, false},
    {"NotDedovozu", "extract=machine:0x3e", false, "Error: link error: ELF machine 0x3e is not Dedovozu\n", true, true},
};

class KernelCompileReportTest : public KernelCompileBinaryTest, public testing::WithParamInterface<ReportCase> {};

TEST_P(KernelCompileReportTest, ReportsTheFailureAndPrintsNothing) {
  qtest::ProcessOptions options;
  // The fault is set only when the case has one; otherwise quarnel() clears the variable.
  if (GetParam().fault) options.env.emplace(qtest::sdk::kFaultVariable, GetParam().fault);
  // dir_ has no bin directory, so the compiler cannot be found there.
  std::string sdk = GetParam().missing_sdk ? dir_.path() : qtest::sdk_root();
  auto result = quarnel({"kernel-compile", source_, out_, "--sdk", sdk}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // Only the end is compared, because standard error may hold tool output ahead of the report.
  EXPECT_TRUE(result.err.ends_with(GetParam().report)) << result.err;
  EXPECT_EQ(qtest::file_exists(out_ + "/vector_add.o"), GetParam().object);
  EXPECT_EQ(qtest::file_exists(out_ + "/vector_add.json"), GetParam().metadata);
}

INSTANTIATE_TEST_SUITE_P(All, KernelCompileReportTest, testing::ValuesIn(kReportCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The compiler's own diagnostic reaches standard error ahead of the report.
TEST_F(KernelCompileBinaryTest, LetsTheCompilersDiagnosticThrough) {
  // The second line of this source holds a directive the compiler rejects.
  std::string bad = dir_.write("bad.tk", ".section .text ax\n.bogus 1\n");
  auto result = quarnel({"kernel-compile", bad, out_, "--sdk", qtest::sdk_root()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // Standard error is compared whole: the compiler's diagnostic naming the source and its line,
  // then the command's own report, and nothing else.
  EXPECT_EQ(result.err, bad + ":2: error: unknown directive '.bogus'\n" +
                            "Error: tool failed: tilecc exited with exit status: 1\n");
}

}  // namespace
}  // namespace quarnel
