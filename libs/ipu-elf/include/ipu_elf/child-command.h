// Runs one SDK tool as a child process and turns how it ended into a result.
// The tool is started from its path as given (no shell, no search of the
// command path); each argument reaches it as one argument, unchanged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_elf/error.h"

namespace ipu_elf {

// A child command prepared for `run`.
struct ChildCommand {
  std::filesystem::path program;        // also passed to the child as its first argument
  std::vector<std::string> arguments;   // the arguments after the program
  // A descriptor (borrowed, left open) that becomes the child's standard
  // output; without one the child shares this process's standard output.
  std::optional<int> standard_output;
};

// Starts the child with this process's environment and working directory,
// the broken-pipe signal back at its default handling, and waits for it.
// A child that cannot be started is `Io`; one that ends other than with exit
// status 0 is `Tool`("{display_name} exited with {status}").
[[nodiscard]] Result<void> run(const ChildCommand& command, std::string_view display_name);

namespace detail {

// The textual form of a wait status: "exit status: 1", "signal: 9 (SIGKILL)",
// "signal: 6 (SIGABRT) (core dumped)".
std::string exit_status_text(int wait_status);

}  // namespace detail
}  // namespace ipu_elf
