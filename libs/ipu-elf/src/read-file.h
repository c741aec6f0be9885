// Whole-file reads for the kernel toolchain; a failure is the system error.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ipu_elf/error.h"

namespace ipu_elf::detail {

// Every byte of the file at `path` (a byte string, not necessarily UTF-8).
[[nodiscard]] Result<std::vector<std::byte>> read_whole_file(const std::string& path);

}  // namespace ipu_elf::detail
