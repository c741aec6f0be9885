// Runs one step of a test in a forked child whose address space may grow by a
// fixed number of bytes only, so a test can show deterministically that an
// operation fits a memory budget, or fails cleanly beyond it, where a timing
// or the machine's free memory would not.
#pragma once

#include <cstdint>
#include <functional>

namespace qtest {

// AddressSanitizer reserves terabytes of address space up front, which no
// such limit leaves room for: tests that use one are skipped under it.
constexpr bool address_space_limits_work() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return true;
#endif
}

// Forks; the child limits its address space (RLIMIT_AS) to what it has mapped
// at that moment plus `growth` bytes, runs `body` and exits with its result
// without running any exit handler. Returns that exit status, or -1 when the
// child ended otherwise: an exception that escapes `body` aborts the child.
// What is mapped already can still be handed out: the heap's free memory, and
// up to 64 MiB in each heap that the C library reserved for a thread of an
// earlier test. An allocation meant to fail must be larger than that.
int run_with_address_space_growth(std::uint64_t growth, const std::function<int()>& body);

}  // namespace qtest
