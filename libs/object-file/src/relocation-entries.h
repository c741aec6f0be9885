// Decoding the entries of one relocation section, one entry at a time:
// fixed-size REL and RELA records, and the compact CREL stream. Nothing is
// collected, so the cost of reading a section is one entry of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "byte-view.h"
#include "object_file/elf-file.h"

namespace object_file::detail {

enum class RelocationFormat { kRel, kRela };

// The whole records of a REL or RELA section: bytes after the last complete
// record are ignored.
class FixedRecordDecoder {
 public:
  FixedRecordDecoder(std::span<const std::byte> contents, RelocationFormat format, bool is_64,
                     ByteOrder order);

  // The next record, or nothing after the last.
  std::optional<Relocation> next();

 private:
  std::span<const std::byte> contents_;
  RelocationFormat format_;
  bool is_64_;
  ByteOrder order_;
  std::size_t record_size_;
  std::size_t position_ = 0;  // bytes of contents_ already decoded
};

// Reads LEB128 numbers from a CREL stream, remembering whether any read failed.
class LebReader {
 public:
  explicit LebReader(std::span<const std::byte> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  std::uint8_t byte();
  // An unsigned LEB128 number; one that does not fit in 64 bits is a failure.
  std::uint64_t uleb();
  // A signed LEB128 number; one that does not fit in 64 bits is a failure.
  std::int64_t sleb();

 private:
  std::span<const std::byte> bytes_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

// The entries of a CREL stream. A malformed or cut-short stream yields the
// entries before the fault and then stops with ok() false; callers that must
// not see part of a broken stream check it with crel_is_well_formed first.
class CrelDecoder {
 public:
  CrelDecoder(std::span<const std::byte> contents, bool is_64);

  // The next entry, or nothing at the end of the stream or at a fault.
  std::optional<Relocation> next();
  bool ok() const { return reader_.ok(); }

 private:
  LebReader reader_;
  bool is_64_;
  std::uint64_t remaining_ = 0;  // entries the header announces that are still to come
  bool has_addends_ = false;
  unsigned flag_bits_ = 2;
  unsigned shift_ = 0;
  // Running sums: each entry stores deltas.
  std::uint64_t offset_ = 0;
  std::uint64_t addend_ = 0;
  std::uint32_t symbol_ = 0;
  std::uint32_t type_ = 0;
};

// Whether the whole CREL stream decodes; a scan that keeps no entry.
bool crel_is_well_formed(std::span<const std::byte> contents, bool is_64);

}  // namespace object_file::detail
