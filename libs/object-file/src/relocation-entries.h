// Decoding the entries of one relocation section: fixed-size REL and RELA
// records, and the compact CREL stream.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "byte-view.h"
#include "object_file/elf-file.h"

namespace object_file::detail {

enum class RelocationFormat { kRel, kRela };

// Whole records only: bytes after the last complete record are ignored.
std::vector<Relocation> decode_fixed_relocations(std::span<const std::byte> contents, RelocationFormat format,
                                                 bool is_64, ByteOrder order);

// The compact stream; nothing when the stream is malformed or cut short.
std::optional<std::vector<Relocation>> decode_crel(std::span<const std::byte> contents, bool is_64);

}  // namespace object_file::detail
