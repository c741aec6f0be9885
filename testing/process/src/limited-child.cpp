#include "limited-child.h"

#include <sys/wait.h>
#include <unistd.h>

namespace qtest::detail {
namespace {

[[noreturn]] void run_child(int out, const std::function<bool()>& limit, const std::function<std::string()>& body) {
  if (!limit()) _exit(1);
  std::string text;
  // An exception must not unwind into the test framework, which would run the
  // remaining tests in this child: the child ends as a program would.
  try {
    text = body();
  } catch (...) {
    _exit(1);
  }
  bool written = write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  _exit(written ? 0 : 1);
}

}  // namespace

std::string run_in_limited_child(const std::function<bool()>& limit, const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    run_child(fds[1], limit, body);
  }
  close(fds[1]);
  std::string text;
  char chunk[256];
  for (ssize_t got; (got = read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
  close(fds[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child did not finish";
  }
  return text;
}

}  // namespace qtest::detail
