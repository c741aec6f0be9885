/*
 * Tests that run(ChildCommand, label) starts an external tool as a child process. The RunTest
 * fixture points the record variable at a file in a fresh temporary directory, so the SDK tools
 * log every call they get. It also clears the fault variable, so tools behave normally unless a
 * case sets a fault. The tests check that arguments reach the child byte for byte, that the child
 * gets default SIGPIPE handling, that standard output can go to a given descriptor, and how
 * failures are reported. A nonzero exit or a signal becomes a Tool error naming the label, and a
 * program that cannot start becomes an I/O error; a last table checks detail::exit_status_text on
 * raw wait statuses.
 */
#include "ipu_elf/child-command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qtest/sdk.h"
#include "qtest/temp-dir.h"

namespace ipu_elf {
namespace {

// Resolves a tool by absolute path under the SDK's bin directory, so no test depends on PATH; for
// example tool("tilecc") is sdk_root()/bin/tilecc.
std::filesystem::path tool(const char* name) { return std::filesystem::path(qtest::sdk_root()) / "bin" / name; }

// Each test records the tool calls it makes and starts without faults.
class RunTest : public testing::Test {
 protected:
  // Declared first because members are initialised in declaration order, and record_ below takes
  // its path from this directory.
  qtest::TempDir dir_;
  std::string record_ = dir_.file("calls");
  // Sets the record variable for the life of the test so each tool the child runs logs its call to
  // record_, which qtest::read_tool_calls reads back.
  qtest::ScopedEnvironment record_env_{qtest::sdk::kRecordVariable, record_};
  // Clears the fault variable so a fault left in the outer environment cannot change these
  // results; RunFailureTest sets it again for each case.
  qtest::ScopedEnvironment fault_env_{qtest::sdk::kFaultVariable, std::nullopt};
};

// tile-objdump records its call before it rejects a command line it does not know.
TEST_F(RunTest, PassesEveryArgumentUnchangedAndSeparately) {
  // Arguments a shell or parser might split, drop or reinterpret: embedded spaces, an empty
  // string, dash forms, bytes that are not UTF-8 and a newline.
  const std::vector<std::string> arguments = {"two words", "", "--leading-dash", "-", "\xff\xfe not UTF-8", "a\nb"};
  auto ran = run(ChildCommand{tool("tile-objdump"), arguments, std::nullopt}, "probe");
  ASSERT_FALSE(ran.has_value());
  // The label passed to run, not the program path, names the tool in the message; 2 is the exit
  // status the tool gives for a command line it rejects.
  EXPECT_EQ(ran.error().message(), "tool failed: probe exited with exit status: 2");

  auto calls = qtest::read_tool_calls(record_);
  ASSERT_EQ(calls.size(), 1u);
  // argv[0] is the full path given as the program, followed by every argument in order, none
  // joined, split or dropped.
  std::vector<std::string> expected = {tool("tile-objdump").native()};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(calls[0].argv, expected);
}

TEST_F(RunTest, GivesTheChildTheDefaultBrokenPipeHandlingWhileTheParentIgnoresIt) {
  // The parent ignores SIGPIPE during the call, and the record must still show the default
  // disposition in the child, because an ignored disposition would otherwise survive exec.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  auto ran = run(ChildCommand{tool("tile-objdump"), {}, std::nullopt}, "probe");
  ::sigaction(SIGPIPE, &previous, nullptr);

  // The previous handler is restored before any assertion, so a failing ASSERT that returns early
  // cannot leave SIGPIPE ignored for later tests.
  ASSERT_FALSE(ran.has_value());
  auto calls = qtest::read_tool_calls(record_);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].broken_pipe_default);
}

TEST_F(RunTest, SendsStandardOutputIntoTheGivenDescriptor) {
  // A minimal source defining kernel k, compiled first so tile-objdump has a real object to
  // describe.
  std::string source = dir_.write("k.tk", ".section .text ax\nk:\n.word 1\n");
  std::string gp = dir_.file("k.gp");
  ASSERT_TRUE(run(ChildCommand{tool("tilecc"), {"--target", "ipu21", source, "-o", gp}, std::nullopt}, "tilecc"));

  // The test opens the descriptor itself; run sends the child's standard output into it, and the
  // parent's copy is closed once the call returns.
  int fd = ::open(dir_.file("k.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fd, 0);
  auto ran = run(ChildCommand{tool("tile-objdump"), {"metadata", "ipu21", gp}, fd}, "tile-objdump metadata");
  ::close(fd);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  // Only the start of the JSON is checked: its first key names the kernel from the source.
  EXPECT_TRUE(qtest::read_file(dir_.file("k.json")).starts_with("{\n  \"kernel\": \"k\","));
}

// One way a child can end badly, set through the fault variable, with the exact message run must
// give for it.
struct FailureCase {
  const char* name;
  const char* fault;  // TILE_SDK_FAULT, or null
  std::string message;
};

// Lets GoogleTest print a case by its name rather than by its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Signal 13 is named like any other signal, and a signal with no known name, such as 64, is
// reported by number alone.
const FailureCase kFailureCases[] = {
    {"ExitStatus", "extract=exit:3", "tool failed: tile-objdump extract exited with exit status: 3"},
    {"NamedSignal", "extract=signal:9", "tool failed: tile-objdump extract exited with signal: 9 (SIGKILL)"},
    {"BrokenPipeSignal", "extract=signal:13", "tool failed: tile-objdump extract exited with signal: 13 (SIGPIPE)"},
    {"UnnamedSignal", "extract=signal:64", "tool failed: tile-objdump extract exited with signal: 64"},
};

class RunFailureTest : public RunTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(RunFailureTest, ReportsHowTheChildEnded) {
  // Constructed after the fixture's members, so it overrides the cleared fault variable for this
  // case only.
  qtest::ScopedEnvironment fault(qtest::sdk::kFaultVariable, GetParam().fault);
  auto ran = run(ChildCommand{tool("tile-objdump"), {"extract", "ipu21", dir_.file("missing.gp")}, std::nullopt},
                 "tile-objdump extract");
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().kind(), ElfError::Kind::Tool);
  EXPECT_EQ(ran.error().message(), GetParam().message);
  // Tool errors carry no cause list, unlike the I/O errors below.
  EXPECT_EQ(ran.error().causes(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(All, RunFailureTest, testing::ValuesIn(kFailureCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(RunTest, ReportsAProgramThatCannotBeStartedAsAnIoError) {
  // A shell script with its execute bits removed, so starting it fails with EACCES instead of
  // running it.
  std::string not_executable = dir_.write("tool", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(not_executable.c_str(), 0644), 0);
  struct Case {
    std::filesystem::path program;
    const char* message;
    const char* cause;
  } cases[] = {
      {dir_.file("absent"), "I/O error: No such file or directory (os error 2)",
       "No such file or directory (os error 2)"},
      {not_executable, "I/O error: Permission denied (os error 13)", "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // Neither message mentions the label: a start failure is an I/O error built from the system
    // error number, and its single cause is the system text without the I/O prefix.
    auto ran = run(ChildCommand{c.program, {}, std::nullopt}, "tilecc");
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().message(), c.message);
    EXPECT_EQ(ran.error().causes(), std::vector<std::string>{c.cause});
  }
}

// A bare name is a path relative to the working directory, never looked up in PATH.
TEST_F(RunTest, NeverSearchesTheCommandPath) {
  // PATH points at the directory that holds tilecc, so a PATH lookup would succeed; the call must
  // still fail with ENOENT.
  qtest::ScopedEnvironment path("PATH", (std::filesystem::path(qtest::sdk_root()) / "bin").native());
  auto ran = run(ChildCommand{"tilecc", {}, std::nullopt}, "tilecc");
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message(), "I/O error: No such file or directory (os error 2)");
  // An empty record shows that no tool was started at all.
  EXPECT_TRUE(qtest::read_tool_calls(record_).empty());
}

struct StatusCase {
  const char* name;
  // A raw status as waitpid returns it, built with W_EXITCODE; WCOREFLAG adds the core-dump bit.
  int wait_status;
  const char* text;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

// Exit codes print as exit status; signals print their number, then their name when one is known,
// then (core dumped) when the flag is set, as with signal 40, which has only a number.
const StatusCase kStatusCases[] = {
    {"Exit0", W_EXITCODE(0, 0), "exit status: 0"},
    {"Exit255", W_EXITCODE(255, 0), "exit status: 255"},
    {"Killed", W_EXITCODE(0, SIGKILL), "signal: 9 (SIGKILL)"},
    {"AbortedWithCore", W_EXITCODE(0, SIGABRT) | WCOREFLAG, "signal: 6 (SIGABRT) (core dumped)"},
    {"SegvWithCore", W_EXITCODE(0, SIGSEGV) | WCOREFLAG, "signal: 11 (SIGSEGV) (core dumped)"},
    {"UnnamedWithCore", W_EXITCODE(0, 40) | WCOREFLAG, "signal: 40 (core dumped)"},
};

class ExitStatusTextTest : public testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatusTextTest, WritesTheStatusAsText) {
  EXPECT_EQ(detail::exit_status_text(GetParam().wait_status), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(All, ExitStatusTextTest, testing::ValuesIn(kStatusCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ipu_elf
