// Inflating the contents of compressed sections into a buffer of exactly the
// size the section records, or checking that they inflate to it without
// keeping the bytes.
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

// Fails exactly as inflate() would, but streams the bytes through a small
// scratch buffer and keeps none of them: memory stays bounded whatever size
// the section records.
[[nodiscard]] Result<void> check_inflates(Compression compression, std::span<const std::byte> compressed,
                                          std::uint64_t inflated_size);

}  // namespace object_file::detail
