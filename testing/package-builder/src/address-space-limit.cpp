#include "qtest/address-space-limit.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qtest {
namespace {

// The child's mapped address space in bytes (the first field of statm, in pages).
std::uint64_t mapped_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long pages = 0;
  int fields = std::fscanf(statm, "%llu", &pages);
  std::fclose(statm);
  if (fields != 1) return 0;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

int run_with_address_space_growth(std::uint64_t growth, const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Free memory at the top of the heap goes back first, so that what the
    // body can get is what the limit leaves; free memory inside the heap stays.
    ::malloc_trim(0);
    std::uint64_t mapped = mapped_bytes();
    const rlimit limit{mapped + growth, mapped + growth};
    if (mapped == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
    // An exception must not unwind into the test framework, which would run
    // the remaining tests in this child: it aborts, as it would a program.
    try {
      ::_exit(body());
    } catch (...) {
      std::abort();
    }
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qtest
