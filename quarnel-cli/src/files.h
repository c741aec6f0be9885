// Whole-file reads and writes and the one print to standard output that each
// subcommand makes. Failures carry the operating system's error number.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "run-error.h"

namespace quarnel {

// The whole file; a failure is the system error alone (callers add context).
// Memory that runs out while the file is read is the system error ENOMEM.
[[nodiscard]] Result<std::vector<std::byte>> read_file(const Path& path);

// Creates the file (mode 0666 before the umask) or truncates it, then writes
// every byte. A failure leaves whatever was written in place.
[[nodiscard]] Result<void> write_file(const Path& path, std::span<const std::byte> bytes);

// Writes every byte to `fd`, repeating after short or interrupted writes.
// Returns 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes);

// Writes all of `text` to standard output; a failure ends the run unreported.
[[nodiscard]] Result<void> print(std::string_view text);

}  // namespace quarnel
