#include "relocation-entries.h"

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

constexpr unsigned kLebBitsPerByte = 7;
constexpr unsigned kLebValueBits = 64;

// The CREL header: count * 8 + flags, where flag 4 says entries carry
// addends and the low two bits are the shift applied to every offset.
constexpr std::uint64_t kCrelAddendFlag = 4;
constexpr std::uint64_t kCrelShiftMask = 3;
constexpr unsigned kCrelCountShift = 3;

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

std::size_t record_size(RelocationFormat format, bool is_64) {
  if (is_64) return format == RelocationFormat::kRela ? kRela64Size : kRel64Size;
  return format == RelocationFormat::kRela ? kRela32Size : kRel32Size;
}

}  // namespace

FixedRecordDecoder::FixedRecordDecoder(std::span<const std::byte> contents, RelocationFormat format,
                                       bool is_64, ByteOrder order)
    : contents_(contents),
      format_(format),
      is_64_(is_64),
      order_(order),
      record_size_(record_size(format, is_64)) {}

std::optional<Relocation> FixedRecordDecoder::next() {
  if (contents_.size() - position_ < record_size_) return std::nullopt;
  Relocation relocation =
      decode_record(contents_.subspan(position_, record_size_), format_, is_64_, order_);
  position_ += record_size_;
  return relocation;
}

std::uint8_t LebReader::byte() {
  if (position_ >= bytes_.size()) {
    ok_ = false;
    return 0;
  }
  return static_cast<std::uint8_t>(bytes_[position_++]);
}

std::uint64_t LebReader::uleb() {
  std::uint64_t value = 0;
  unsigned shift = 0;
  std::uint8_t b = 0;
  do {
    b = byte();
    std::uint64_t slice = b & 0x7F;
    if ((shift >= kLebValueBits && slice != 0) ||
        (shift < kLebValueBits && (slice << shift) >> shift != slice)) {
      ok_ = false;
    }
    if (!ok_) return 0;
    if (shift < kLebValueBits) value |= slice << shift;
    shift += kLebBitsPerByte;
  } while (b & 0x80);
  return value;
}

std::int64_t LebReader::sleb() {
  std::uint64_t value = 0;
  unsigned shift = 0;
  std::uint8_t b = 0;
  do {
    b = byte();
    std::uint64_t slice = b & 0x7F;
    std::uint64_t extension = (value >> (kLebValueBits - 1)) ? 0x7F : 0;
    if ((shift >= kLebValueBits && slice != extension) ||
        (shift == kLebValueBits - 1 && slice != 0 && slice != 0x7F)) {
      ok_ = false;
    }
    if (!ok_) return 0;
    if (shift < kLebValueBits) value |= slice << shift;
    shift += kLebBitsPerByte;
  } while (b & 0x80);
  if (shift < kLebValueBits && (b & 0x40)) value |= ~std::uint64_t{0} << shift;
  return static_cast<std::int64_t>(value);
}

CrelDecoder::CrelDecoder(std::span<const std::byte> contents, bool is_64)
    : reader_(contents), is_64_(is_64) {
  std::uint64_t header = reader_.uleb();
  if (!reader_.ok()) return;
  remaining_ = header >> kCrelCountShift;
  has_addends_ = (header & kCrelAddendFlag) != 0;
  flag_bits_ = has_addends_ ? 3 : 2;
  shift_ = static_cast<unsigned>(header & kCrelShiftMask);
}

// Each entry starts with a byte holding 2 (or, with addends, 3) flag bits
// and the low bits of the offset delta; a set top bit continues the delta as
// a ULEB128. The flags say which of the symbol index, type and addend
// deltas (SLEB128) follow. Offsets, symbol indices, types and addends are
// running sums that wrap at the width of the class.
std::optional<Relocation> CrelDecoder::next() {
  if (remaining_ == 0 || !reader_.ok()) return std::nullopt;
  --remaining_;
  std::uint8_t first = reader_.byte();
  offset_ += (first & 0x7F) >> flag_bits_;
  if (first & 0x80) offset_ += reader_.uleb() << (7 - flag_bits_);
  if (first & 1) symbol_ += static_cast<std::uint32_t>(reader_.sleb());
  if (first & 2) type_ += static_cast<std::uint32_t>(reader_.sleb());
  if (has_addends_ && (first & 4)) addend_ += static_cast<std::uint64_t>(reader_.sleb());
  if (!reader_.ok()) return std::nullopt;
  const std::uint64_t width_mask = is_64_ ? ~std::uint64_t{0} : 0xFFFFFFFF;
  Relocation relocation;
  relocation.offset = (offset_ << shift_) & width_mask;
  relocation.target = target_of(symbol_);
  relocation.elf_type = type_;
  relocation.addend = is_64_ ? static_cast<std::int64_t>(addend_)
                             : static_cast<std::int32_t>(static_cast<std::uint32_t>(addend_));
  return relocation;
}

bool crel_is_well_formed(std::span<const std::byte> contents, bool is_64) {
  CrelDecoder decoder(contents, is_64);
  while (decoder.next()) {
  }
  return decoder.ok();
}

}  // namespace object_file::detail
