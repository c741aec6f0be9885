// Decoding the entries of one relocation section into a caller's buffer:
// fixed-size REL and RELA records, and the compact CREL stream. Nothing is
// collected beyond the buffer, so reading a section costs no memory of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "object_file/elf-file.h"

namespace object_file::detail {

enum class RelocationFormat { kRel, kRela, kCrel };

// The bytes of one fixed-size record of a REL or RELA section.
std::size_t record_size(RelocationFormat format, bool is_64);

// Bytes of the input that hold relocations of one format: the contents of a
// relocation section, or several such contents merged.
struct RelocationPiece {
  std::span<const std::byte> bytes;
  RelocationFormat format = RelocationFormat::kRel;
};

// The whole records of a REL or RELA section: bytes after the last complete
// record are ignored. Class and byte order are chosen once, when the decoder
// is made, so each record is two or three whole-word loads.
class FixedRecordDecoder {
 public:
  FixedRecordDecoder(std::span<const std::byte> contents, RelocationFormat format, bool is_64,
                     bool little_endian);

  // Decodes the next records into `out`, as many as fit; 0 after the last.
  std::size_t read(std::span<Relocation> out);

 private:
  using DecodeRecords = void (*)(const std::byte* records, std::size_t count, Relocation* out);

  std::span<const std::byte> records_;  // whole records not yet decoded
  std::size_t record_size_;
  DecodeRecords decode_;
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

  // Decodes the next entries into `out`, as many as fit; 0 at the end of the
  // stream or at a fault.
  std::size_t read(std::span<Relocation> out);
  bool ok() const { return reader_.ok(); }

 private:
  // The next entry into `out`; false at the end of the stream or at a fault.
  bool next(Relocation& out);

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
