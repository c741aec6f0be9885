// Little-endian fields of device files and transport records: read with
// bounds checks, written into space the caller has sized.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ipu_driver/error.h"

namespace ipu_driver {

// The four bytes at `offset` as a little-endian word; "truncated data" when
// fewer than four bytes remain.
[[nodiscard]] Result<std::uint32_t> read_u32(std::span<const std::byte> bytes, std::uint64_t offset);

// Stores `value` little-endian in the four bytes at `out`.
void write_u32(std::byte* out, std::uint32_t value);

}  // namespace ipu_driver
