// Runs a program the way a user's shell would and captures what it says, so
// end-to-end tests can check the exact bytes of standard output and error and
// the exit status of the real `quarnel` executable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qtest {

struct ProcessResult {
  std::string out;   // everything written to standard output
  std::string err;   // everything written to standard error
  int status = -1;   // exit status, or -1 when the child was killed by a signal
  int signal = 0;    // the signal that ended the child, or 0
};

struct ProcessOptions {
  // Variables to set (a value) or remove (nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env{};
  std::string working_directory{};  // empty: inherit
  std::string input{};              // bytes fed to standard input, which is then closed
  // Standard descriptors (0, 1 or 2) that the child starts with closed.
  std::vector<int> closed_descriptors{};
  // Standard output is a pipe whose reading end is closed before the child
  // starts, so every write to it fails (EPIPE, or SIGPIPE if not ignored).
  bool stdout_unread = false;
  // The child's address-space limit (RLIMIT_AS) in bytes; 0 leaves it as it is.
  // AddressSanitizer reserves far more address space than any such limit.
  std::uint64_t address_space_limit = 0;
};

// AddressSanitizer reserves terabytes of address space up front, so a test
// that limits the address space (RLIMIT_AS) is skipped under it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// argv[0] is the program path and is passed to the child as its argv[0] unchanged.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace qtest
