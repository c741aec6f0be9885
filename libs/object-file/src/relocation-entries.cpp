#include "relocation-entries.h"

#include <cstdint>

namespace object_file::detail {
namespace {

constexpr std::size_t kRel32Size = 8;
constexpr std::size_t kRela32Size = 12;
constexpr std::size_t kRel64Size = 16;
constexpr std::size_t kRela64Size = 24;

// r_info splits into the symbol index and the type differently per class.
constexpr unsigned kSymShift32 = 8;
constexpr std::uint32_t kTypeMask32 = 0xFF;
constexpr unsigned kSymShift64 = 32;
constexpr std::uint64_t kTypeMask64 = 0xFFFFFFFF;

RelocationTarget target_of(std::uint64_t symbol) {
  if (symbol == 0) return {RelocationTarget::Kind::kAbsolute, 0};
  return {RelocationTarget::Kind::kSymbol, static_cast<std::size_t>(symbol)};
}

Relocation decode_record(std::span<const std::byte> record, RelocationFormat format, bool is_64, ByteOrder order) {
  Relocation relocation;
  if (is_64) {
    relocation.offset = order.u64(record, 0);
    std::uint64_t info = order.u64(record, 8);
    relocation.target = target_of(info >> kSymShift64);
    relocation.elf_type = static_cast<std::uint32_t>(info & kTypeMask64);
    if (format == RelocationFormat::kRela) relocation.addend = static_cast<std::int64_t>(order.u64(record, 16));
  } else {
    relocation.offset = order.u32(record, 0);
    std::uint32_t info = order.u32(record, 4);
    relocation.target = target_of(info >> kSymShift32);
    relocation.elf_type = info & kTypeMask32;
    if (format == RelocationFormat::kRela) {
      relocation.addend = static_cast<std::int32_t>(order.u32(record, 8));
    }
  }
  return relocation;
}

// Reads LEB128 numbers from the CREL stream, remembering whether any read failed.
class LebReader {
 public:
  explicit LebReader(std::span<const std::byte> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }

  std::uint8_t byte() {
    if (position_ >= bytes_.size()) {
      ok_ = false;
      return 0;
    }
    return static_cast<std::uint8_t>(bytes_[position_++]);
  }

  // An unsigned LEB128 number; one that does not fit in 64 bits is a failure.
  std::uint64_t uleb() {
    std::uint64_t value = 0;
    unsigned shift = 0;
    std::uint8_t b = 0;
    do {
      b = byte();
      std::uint64_t slice = b & 0x7F;
      if ((shift >= kValueBits && slice != 0) || (shift < kValueBits && (slice << shift) >> shift != slice)) {
        ok_ = false;
      }
      if (!ok_) return 0;
      if (shift < kValueBits) value |= slice << shift;
      shift += kBitsPerByte;
    } while (b & 0x80);
    return value;
  }

  // A signed LEB128 number; one that does not fit in 64 bits is a failure.
  std::int64_t sleb() {
    std::uint64_t value = 0;
    unsigned shift = 0;
    std::uint8_t b = 0;
    do {
      b = byte();
      std::uint64_t slice = b & 0x7F;
      std::uint64_t extension = (value >> (kValueBits - 1)) ? 0x7F : 0;
      if ((shift >= kValueBits && slice != extension) || (shift == kValueBits - 1 && slice != 0 && slice != 0x7F)) {
        ok_ = false;
      }
      if (!ok_) return 0;
      if (shift < kValueBits) value |= slice << shift;
      shift += kBitsPerByte;
    } while (b & 0x80);
    if (shift < kValueBits && (b & 0x40)) value |= ~std::uint64_t{0} << shift;
    return static_cast<std::int64_t>(value);
  }

 private:
  static constexpr unsigned kBitsPerByte = 7;
  static constexpr unsigned kValueBits = 64;

  std::span<const std::byte> bytes_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

// The CREL header: count * 8 + flags, where flag 4 says entries carry
// addends and the low two bits are the shift applied to every offset.
constexpr std::uint64_t kCrelAddendFlag = 4;
constexpr std::uint64_t kCrelShiftMask = 3;
constexpr unsigned kCrelCountShift = 3;

}  // namespace

std::vector<Relocation> decode_fixed_relocations(std::span<const std::byte> contents, RelocationFormat format,
                                                 bool is_64, ByteOrder order) {
  std::size_t size = is_64 ? (format == RelocationFormat::kRela ? kRela64Size : kRel64Size)
                           : (format == RelocationFormat::kRela ? kRela32Size : kRel32Size);
  std::vector<Relocation> relocations;
  relocations.reserve(contents.size() / size);
  for (std::size_t at = 0; contents.size() - at >= size; at += size) {
    relocations.push_back(decode_record(contents.subspan(at, size), format, is_64, order));
  }
  return relocations;
}

// Each entry starts with a byte holding 2 (or, with addends, 3) flag bits
// and the low bits of the offset delta; a set top bit continues the delta as
// a ULEB128. The flags say which of the symbol index, type and addend
// deltas (SLEB128) follow. Offsets, symbol indices, types and addends are
// running sums that wrap at the width of the class.
std::optional<std::vector<Relocation>> decode_crel(std::span<const std::byte> contents, bool is_64) {
  LebReader reader(contents);
  std::uint64_t header = reader.uleb();
  if (!reader.ok()) return std::nullopt;
  std::uint64_t count = header >> kCrelCountShift;
  bool has_addends = (header & kCrelAddendFlag) != 0;
  unsigned flag_bits = has_addends ? 3 : 2;
  unsigned shift = static_cast<unsigned>(header & kCrelShiftMask);
  std::uint64_t width_mask = is_64 ? ~std::uint64_t{0} : 0xFFFFFFFF;

  std::vector<Relocation> relocations;
  std::uint64_t offset = 0;
  std::uint64_t addend = 0;
  std::uint32_t symbol = 0;
  std::uint32_t type = 0;
  for (; count > 0; --count) {
    std::uint8_t first = reader.byte();
    offset += (first & 0x7F) >> flag_bits;
    if (first & 0x80) offset += reader.uleb() << (7 - flag_bits);
    if (first & 1) symbol += static_cast<std::uint32_t>(reader.sleb());
    if (first & 2) type += static_cast<std::uint32_t>(reader.sleb());
    if (has_addends && (first & 4)) addend += static_cast<std::uint64_t>(reader.sleb());
    if (!reader.ok()) return std::nullopt;
    Relocation relocation;
    relocation.offset = (offset << shift) & width_mask;
    relocation.target = target_of(symbol);
    relocation.elf_type = type;
    relocation.addend = is_64 ? static_cast<std::int64_t>(addend)
                              : static_cast<std::int32_t>(static_cast<std::uint32_t>(addend));
    relocations.push_back(relocation);
  }
  return relocations;
}

}  // namespace object_file::detail
