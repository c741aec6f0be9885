// The run of the real executable: which stream gets which text, the exit
// statuses, and the start-up that protects the standard descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "files.h"
#include "quarnel-main.h"
#include "qtest/process.h"
#include "qtest/temp-dir.h"

namespace quarnel {
namespace {

const std::string kBinary = QUARNEL_BINARY;

TEST(Run, VersionIgnoresTheProgramNameThatUsageLinesShow) {
  qtest::TempDir dir;
  std::string link = dir.file("ipu-tool");
  ASSERT_EQ(::symlink(kBinary.c_str(), link.c_str()), 0);
  for (const char* flag : {"--version", "-V"}) {
    qtest::ProcessResult version = qtest::run_process({link, flag});
    EXPECT_EQ(version.out, "quarnel-cli 0.1.0\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.status, 0);
  }
  qtest::ProcessResult error = qtest::run_process({link, "frob"});
  EXPECT_EQ(error.err,
            "error: unrecognized subcommand 'frob'\n\nUsage: ipu-tool <COMMAND>\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(error.status, 2);
}

TEST(Run, HelpGoesToStandardOutputAndWithoutArgumentsToStandardError) {
  qtest::ProcessResult help = qtest::run_process({kBinary, "help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("Independent IPU compiler and runtime\n\nUsage: quarnel <COMMAND>\n\n"))
      << help.out;

  qtest::ProcessResult bare = qtest::run_process({kBinary});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, help.out);
}

TEST(Run, UsageErrorIsWrittenWholeToStandardError) {
  qtest::ProcessResult result = qtest::run_process({kBinary, "object-inspect"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "error: the following required arguments were not provided:\n  <OBJECT>\n\n"
            "Usage: quarnel object-inspect <OBJECT>\n\nFor more information, try '--help'.\n");
  EXPECT_EQ(result.status, 2);
}

TEST(Run, SdkRootFallsBackOnTheEnvironment) {
  const std::vector<std::string> command = {kBinary, "kernel-compile", "missing.c", "out"};
  qtest::ProcessResult unset = qtest::run_process(command, {.env = {{"IPU_SDK_ENABLED", std::nullopt}}});
  EXPECT_EQ(unset.status, 2);
  EXPECT_NE(unset.err.find("not provided:\n  --sdk <SDK>\n"), std::string::npos) << unset.err;

  qtest::ProcessResult empty = qtest::run_process(command, {.env = {{"IPU_SDK_ENABLED", ""}}});
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.err,
            "error: a value is required for '--sdk <SDK>' but none was supplied\n\n"
            "For more information, try '--help'.\n");

  // Accepted by the command line, the pipeline then fails on the missing source.
  qtest::ProcessResult set = qtest::run_process(command, {.env = {{"IPU_SDK_ENABLED", "/nonexistent-sdk"}}});
  EXPECT_EQ(set.status, 1);
  EXPECT_TRUE(set.err.starts_with("Error: ")) << set.err;
}

TEST(Run, PipelineFailureIsReportedOnStandardErrorWithStatusOne) {
  qtest::TempDir dir;
  std::string path = dir.file("missing.o");
  qtest::ProcessResult result = qtest::run_process({kBinary, "object-inspect", path});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: read " + path + "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

struct ClosedCase {
  const char* name;
  std::vector<int> closed;
  std::vector<std::string> args;
  int status;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

const ClosedCase kClosedCases[] = {
    {"StdinClosed", {0}, {"--version"}, 0},
    {"StdoutClosedForHelp", {1}, {"help"}, 0},
    {"StderrClosedForUsageError", {2}, {"frob"}, 2},
    {"AllClosedForPipelineFailure", {0, 1, 2}, {"object-inspect", "/nonexistent/a.o"}, 1},
};

class ClosedDescriptorTest : public testing::TestWithParam<ClosedCase> {};

// Nothing is captured from a closed stream, and its loss changes no status.
TEST_P(ClosedDescriptorTest, KeepsTheStatus) {
  std::vector<std::string> argv = {kBinary};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  qtest::ProcessResult result = qtest::run_process(argv, {.closed_descriptors = GetParam().closed});
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(All, ClosedDescriptorTest, testing::ValuesIn(kClosedCases),
                         [](const auto& p) { return std::string(p.param.name); });

// With standard output closed at start, the output file must not become
// descriptor 1 and take the summary line in.
TEST(Run, OutputFileNeverBecomesStandardOutput) {
  qtest::TempDir dir;
  std::string open_path = dir.file("open.json");
  std::string closed_path = dir.file("closed.json");
  qtest::ProcessResult reference = qtest::run_process({kBinary, "encoder-plan", "-o", open_path});
  ASSERT_EQ(reference.status, 0) << reference.err;
  qtest::ProcessResult closed =
      qtest::run_process({kBinary, "encoder-plan", "-o", closed_path}, {.closed_descriptors = {1}});
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_EQ(qtest::read_file(closed_path), qtest::read_file(open_path));
}

TEST(Run, TextsToAnUnreadPipeAreLostWithoutChangingTheStatus) {
  qtest::ProcessResult help = qtest::run_process({kBinary, "--help"}, {.stdout_unread = true});
  EXPECT_EQ(help.signal, 0);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
}

TEST(Run, FailedSummaryWriteEndsWithoutReport) {
  qtest::ProcessResult result = qtest::run_process({kBinary, "encoder-reference"}, {.stdout_unread = true});
  EXPECT_EQ(result.signal, 0);
  EXPECT_NE(result.status, 0);
  EXPECT_EQ(result.err, "");
}

// Points standard output of this process at `fd` for the lifetime of the object.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(int fd) : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
  }
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;
  ~StdoutRedirect() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(Print, FailureToAFullDeviceIsUnreported) {
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Result<void> printed = [&] {
    StdoutRedirect redirect(full);
    return print("summary\n");
  }();
  ::close(full);
  ASSERT_FALSE(printed.has_value());
  EXPECT_FALSE(printed.error().reported());
}

TEST(Print, FailureToAClosedPipeIsUnreported) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &ignore, &previous);
  Result<void> printed = [&] {
    StdoutRedirect redirect(fds[1]);
    return print("summary\n");
  }();
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(fds[1]);
  ASSERT_FALSE(printed.has_value());
  EXPECT_FALSE(printed.error().reported());
}

struct ChildRun {
  int status = -1;  // exit status, or -1 when a signal ended the child
  int signal = 0;
  std::string err;
};

// Runs quarnel::main in a forked child whose address space is limited to
// 1 GiB. `input` is built in the child, under the limit; standard error is
// captured.
ChildRun run_main_in_limited_child(const std::function<ParserInput()>& input) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    const rlimit limit{1ull << 30, 1ull << 30};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(127);
    std::_Exit(quarnel::main(input()));
  }
  ::close(fds[1]);
  ChildRun run;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) != 0) {
    if (n > 0) run.err.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

// The last line of defence: memory that runs out where no pipeline step
// expects it still ends in the report, as the system error ENOMEM. An entry
// name of 400 MiB cannot be held three times (the command line, the parsed
// command, the link options) within 1 GiB.
TEST(Run, MemoryThatRunsOutAnywhereEndsInTheReport) {
  if (qtest::kAddressSanitizer) GTEST_SKIP() << "an address-space limit and AddressSanitizer do not mix";
  qtest::TempDir dir;
  const std::string object = dir.write("empty.o", std::string_view());
  const std::string image = dir.file("image.bin");
  ChildRun run = run_main_in_limited_child([&] {
    ParserInput input;
    input.args = {kBinary, "object-link", object, "-o", image, "--entry"};
    input.args.push_back(std::string(400u << 20, 'e'));  // moved in, never copied here
    return input;
  });
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: Cannot allocate memory (os error 12)\n");
  EXPECT_FALSE(qtest::file_exists(image));
}

}  // namespace
}  // namespace quarnel
