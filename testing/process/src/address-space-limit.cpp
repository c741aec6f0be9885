/*
 * Forks a child that caps its own address space with setrlimit, runs the body there, and reports
 * back only through its exit status, which the parent maps to a LimitedOutcome. The status
 * constants are shared by run_child and run_with_address_space_limit, so both sides must keep them
 * distinct and in step.
 */
#include "qtest/address-space-limit.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace qtest {
namespace {

// Exit statuses of the child, one per outcome it can report itself.
constexpr int kExitTrue = 0;
constexpr int kExitFalse = 1;
constexpr int kExitOutOfMemory = 2;
// Not an outcome: the parent turns it into an exception, so a limit that never took effect is
// never read as something the body did.
constexpr int kExitSetupFailed = 3;

[[noreturn]] void run_child(std::size_t bytes, const std::function<bool()>& body) {
  const rlimit limit{bytes, bytes};
  // Soft and hard limits are both `bytes`, so the child cannot raise its own limit again.
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(kExitSetupFailed);
  int status = kExitFalse;
  // Only std::bad_alloc is caught; any other exception leaves this noreturn function, which calls
  // std::terminate and aborts, and the parent sees a signal and reports kCrashed.
  try {
    status = body() ? kExitTrue : kExitFalse;
  } catch (const std::bad_alloc&) {
    status = kExitOutOfMemory;
  }
  // std::_Exit skips exit handlers and stream flushing, so nothing inherited from the parent runs
  // or is written twice.
  std::_Exit(status);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, LimitedOutcome outcome) {
  switch (outcome) {
    case LimitedOutcome::kTrue:
      return out << "true";
    case LimitedOutcome::kFalse:
      return out << "false";
    case LimitedOutcome::kOutOfMemory:
      return out << "out of memory";
    case LimitedOutcome::kCrashed:
      return out << "crashed";
  }
  return out;
}

LimitedOutcome run_with_address_space_limit(std::size_t bytes, const std::function<bool()>& body) {
  // Whatever the parent has buffered must not be written twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) run_child(bytes, body);
  int status = 0;
  // Retries only on EINTR; any other failure throws rather than guessing the child's fate.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  if (!WIFEXITED(status)) return LimitedOutcome::kCrashed;
  switch (WEXITSTATUS(status)) {
    case kExitTrue:
      return LimitedOutcome::kTrue;
    case kExitFalse:
      return LimitedOutcome::kFalse;
    case kExitOutOfMemory:
      return LimitedOutcome::kOutOfMemory;
    case kExitSetupFailed:
      throw std::runtime_error("setrlimit failed in the child");
    default:
      // Any other status, such as 127, is reported as kCrashed.
      return LimitedOutcome::kCrashed;
  }
}

}  // namespace qtest
