// Inflating the contents of compressed sections into a buffer of exactly the
// size the section records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "object_file/elf-file.h"
#include "object_file/error.h"

namespace object_file::detail {

enum class Compression { kZlib, kZstd };

// Inflates `compressed`, which must produce exactly `inflated_size` bytes.
[[nodiscard]] Result<SectionData> inflate(Compression compression, std::span<const std::byte> compressed,
                                          std::uint64_t inflated_size);

}  // namespace object_file::detail
