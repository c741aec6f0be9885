#include "qtest/address-space.h"

#include "qtest/process.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace qtest {
namespace {

// The child's present address space in bytes, from /proc; 0 if unreadable.
std::uint64_t address_space_in_use() {
  long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

[[noreturn]] void run_child(int out, std::uint64_t headroom, const std::function<std::string()>& body) {
  // Free memory at the top of the heap goes back first, so that what the body
  // can get is what the cap leaves; free memory inside the heap stays.
  malloc_trim(0);
  std::uint64_t in_use = address_space_in_use();
  rlimit cap{static_cast<rlim_t>(in_use + headroom), static_cast<rlim_t>(in_use + headroom)};
  if (in_use == 0 || setrlimit(RLIMIT_AS, &cap) != 0) _exit(1);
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

bool address_space_can_be_capped() { return !kAddressSanitizer; }

std::string run_with_address_space_headroom(std::uint64_t headroom, const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    run_child(fds[1], headroom, body);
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

}  // namespace qtest
