#include "qtest/address-space.h"

#include "limited-child.h"
#include "qtest/process.h"

#include <malloc.h>
#include <sys/resource.h>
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

}  // namespace

bool address_space_can_be_capped() { return !kAddressSanitizer; }

std::string run_with_address_space_headroom(std::uint64_t headroom, const std::function<std::string()>& body) {
  return detail::run_in_limited_child(
      [headroom] {
        // Free memory at the top of the heap goes back first, so that what the
        // body can get is what the cap leaves; free memory inside the heap stays.
        malloc_trim(0);
        std::uint64_t in_use = address_space_in_use();
        rlimit cap{static_cast<rlim_t>(in_use + headroom), static_cast<rlim_t>(in_use + headroom)};
        return in_use != 0 && setrlimit(RLIMIT_AS, &cap) == 0;
      },
      body);
}

}  // namespace qtest
