/*
 * Starts a child with fork and execve, wires its standard input, output and error to pipes, and
 * collects what it writes and how it ended. run_process builds the argument and environment arrays
 * before forking, so the child only rewires descriptors, applies the options and execs; pump then
 * feeds the input and drains both outputs until every pipe is closed; waitpid finally decodes the
 * status. SIGPIPE is ignored in the parent for the whole run and restored afterwards.
 */
#include "qtest/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qtest {
namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
};

Pipe make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps these ends from leaking into the child past execve; the copies dup2 puts on 0,
  // 1 and 2 do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return {fds[0], fds[1]};
}

std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> merged;
  // Entries without '=' are dropped; the std::map makes the child's environment sorted by name,
  // one entry per name.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto eq = text.find('=');
    if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
  return result;
}

// The pointers point into the strings' own buffers, so `strings` must outlive them and must not be
// resized.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Everything between fork and exec must be async-signal-safe.
[[noreturn]] void exec_child(const Pipe& in, int out_fd, const Pipe& err, const ProcessOptions& options,
                             char** argv, char** envp) {
  ::dup2(in.read_end, 0);
  ::dup2(out_fd, 1);
  ::dup2(err.write_end, 2);
  // Closing after the dup2 calls means a listed standard descriptor is closed in the child itself.
  // The parent set SIGPIPE to SIG_IGN just before fork, and an ignored disposition survives
  // execve, so the default is restored next.
  for (int fd : options.closed_descriptors) ::close(fd);
  ::signal(SIGPIPE, SIG_DFL);
  if (options.address_space_limit != 0) {
    const rlimit limit{options.address_space_limit, options.address_space_limit};
    // A failed setup exits with 127, the same status a failed execve gives.
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
  }
  const std::string& cwd = options.working_directory;
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

// Feeds the input and drains both output pipes together, so a child that
// writes a lot to one stream never blocks on the other.
void pump(int input_fd, const std::string& input, int out_fd, int err_fd, ProcessResult& result) {
  size_t written = 0;
  // With no input the pipe is closed at once, so the child reads end of file straight away.
  if (input.empty()) {
    ::close(input_fd);
    input_fd = -1;
  }
  while (out_fd >= 0 || err_fd >= 0 || input_fd >= 0) {
    // poll ignores negative descriptors, so a stream closed earlier simply drops out of the set.
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {input_fd, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    // Any event counts, including POLLERR once the child has closed its input; the write then
    // fails with EPIPE, since SIGPIPE is ignored, and the input pipe is closed.
    if (input_fd >= 0 && fds[2].revents != 0) {
      ssize_t n = ::write(input_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 || written == input.size()) {
        ::close(input_fd);
        input_fd = -1;
      }
    }
    int* targets[2] = {&out_fd, &err_fd};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      // A hang-up with no data left makes read return 0, which closes that stream.
      if (*targets[i] < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = ::read(*targets[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(*targets[i]);
        *targets[i] = -1;
      }
    }
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(options);
  std::vector<char*> arg_ptrs = pointers(args);
  std::vector<char*> env_ptrs = pointers(env);
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Pipe unread;
  // The reading end is closed before the fork, so no process ever holds it.
  if (options.stdout_unread) {
    unread = make_pipe();
    ::close(unread.read_end);
  }
  // The test process may ignore SIGPIPE; a closed input pipe must not kill it.
  struct sigaction ignore {};
  // Ignored so that writing input to a child that already exited fails with EPIPE instead of
  // killing the test process.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &ignore, &previous);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int out_fd = options.stdout_unread ? unread.write_end : out.write_end;
    exec_child(in, out_fd, err, options, arg_ptrs.data(), env_ptrs.data());
  }
  // The parent drops its copies of the child's ends; otherwise the output pipes would never reach
  // end of file and pump would not return.
  if (options.stdout_unread) ::close(unread.write_end);
  ::close(in.read_end);
  ::close(out.write_end);
  ::close(err.write_end);

  ProcessResult result;
  pump(in.write_end, options.input, out.read_end, err.read_end, result);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
  // A normal exit leaves `signal` at 0; a death by signal leaves `status` at -1.
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace qtest
