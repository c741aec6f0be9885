/*
 * Decodes the relocation entries of one section into a caller's buffer, keeping only a cursor
 * between calls. FixedRecordDecoder picks, once at construction, one instantiation of
 * decode_records for the class, REL or RELA, and byte order, then each read() decodes as many
 * whole records as fit and moves past them. CrelDecoder reads a ULEB128 header, then each entry as
 * a flag byte plus deltas added to running sums. LebReader's failure flag sticks once set, so
 * every later read stops. crel_is_well_formed runs a decoder to the end only to learn whether that
 * flag stayed set.
 */
#include "relocation-entries.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <type_traits>

namespace object_file::detail {
namespace {

// Two or three words of 4 or 8 bytes: 32-bit REL is 2 * 4 = 8 bytes, 64-bit RELA is 3 * 8 = 24.
constexpr std::size_t kRel32Size = 8;
constexpr std::size_t kRela32Size = 12;
constexpr std::size_t kRel64Size = 16;
constexpr std::size_t kRela64Size = 24;

// r_info splits into the symbol index and the type differently per class.
constexpr unsigned kSymShift32 = 8;
// For example, a 32-bit info of 0x502 gives symbol 5 and type 2.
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

// Symbol index 0 names no symbol, so the entry is treated as an absolute target.
RelocationTarget target_of(std::uint64_t symbol) {
  if (symbol == 0) return {RelocationTarget::Kind::kAbsolute, 0};
  return {RelocationTarget::Kind::kSymbol, static_cast<std::size_t>(symbol)};
}

// A whole word of the file, in the file's byte order.
template <class Word, bool kLittleEndian>
Word load(const std::byte* at) {
  Word word;
  // memcpy reads the word at any alignment, since records can sit anywhere in the input.
  std::memcpy(&word, at, sizeof word);
  if constexpr (kLittleEndian != (std::endian::native == std::endian::little)) {
    if constexpr (sizeof word == 4) {
      word = __builtin_bswap32(word);
    } else {
      word = __builtin_bswap64(word);
    }
  }
  return word;
}

// r_offset, r_info and, for RELA, r_addend, each a word of the class.
template <bool kIs64, bool kRela, bool kLittleEndian>
void decode_records(const std::byte* records, std::size_t count, Relocation* out) {
  using Word = std::conditional_t<kIs64, std::uint64_t, std::uint32_t>;
  using SignedWord = std::make_signed_t<Word>;
  constexpr std::size_t kSize = sizeof(Word) * (kRela ? 3 : 2);
  for (std::size_t i = 0; i < count; ++i, records += kSize) {
    const Word info = load<Word, kLittleEndian>(records + sizeof(Word));
    Relocation& relocation = out[i];
    relocation.offset = load<Word, kLittleEndian>(records);
    if constexpr (kIs64) {
      relocation.target = target_of(info >> kSymShift64);
      relocation.elf_type = static_cast<std::uint32_t>(info & kTypeMask64);
    } else {
      relocation.target = target_of(info >> kSymShift32);
      relocation.elf_type = info & kTypeMask32;
    }
    relocation.addend = 0;
    if constexpr (kRela) {
      // The addend is reinterpreted at the class's width before widening, so a 32-bit 0xFFFFFFFC
      // becomes -4.
      relocation.addend = static_cast<SignedWord>(load<Word, kLittleEndian>(records + 2 * sizeof(Word)));
    }
  }
}

template <bool kIs64, bool kRela>
auto decoder_for(bool little_endian) {
  return little_endian ? &decode_records<kIs64, kRela, true> : &decode_records<kIs64, kRela, false>;
}

}  // namespace

std::size_t record_size(RelocationFormat format, bool is_64) {
  if (is_64) return format == RelocationFormat::kRela ? kRela64Size : kRel64Size;
  return format == RelocationFormat::kRela ? kRela32Size : kRel32Size;
}

FixedRecordDecoder::FixedRecordDecoder(std::span<const std::byte> contents, RelocationFormat format,
                                       bool is_64, bool little_endian)
    : record_size_(record_size(format, is_64)) {
  assert(format != RelocationFormat::kCrel);
  // A trailing partial record is dropped: 20 bytes of 8-byte records keep 16.
  records_ = contents.first(contents.size() - contents.size() % record_size_);
  const bool rela = format == RelocationFormat::kRela;
  if (is_64) {
    decode_ = rela ? decoder_for<true, true>(little_endian) : decoder_for<true, false>(little_endian);
  } else {
    decode_ = rela ? decoder_for<false, true>(little_endian) : decoder_for<false, false>(little_endian);
  }
}

std::size_t FixedRecordDecoder::read(std::span<Relocation> out) {
  // Bounded by both the buffer and the records left, so it returns 0 once records_ is empty.
  const std::size_t count = std::min(out.size(), records_.size() / record_size_);
  decode_(records_.data(), count, out.data());
  records_ = records_.subspan(count * record_size_);
  return count;
}

std::uint8_t LebReader::byte() {
  // Past the end it returns 0, whose clear top bit ends any LEB loop, and the failure then sticks.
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
    // Bits shifted out would be lost: at shift 63 only a slice of 0 or 1 fits, and any non-zero
    // slice after that fails.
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
    // Bytes past 64 bits may only repeat the sign already in bit 63.
    std::uint64_t extension = (value >> (kLebValueBits - 1)) ? 0x7F : 0;
    if ((shift >= kLebValueBits && slice != extension) ||
        (shift == kLebValueBits - 1 && slice != 0 && slice != 0x7F)) {
      ok_ = false;
    }
    if (!ok_) return 0;
    if (shift < kLebValueBits) value |= slice << shift;
    shift += kLebBitsPerByte;
  } while (b & 0x80);
  // A short number is sign-extended from bit 6 of its last byte: the single byte 0x7F gives shift
  // 7 and value -1.
  if (shift < kLebValueBits && (b & 0x40)) value |= ~std::uint64_t{0} << shift;
  return static_cast<std::int64_t>(value);
}

CrelDecoder::CrelDecoder(std::span<const std::byte> contents, bool is_64)
    : reader_(contents), is_64_(is_64) {
  std::uint64_t header = reader_.uleb();
  // A bad header leaves remaining_ at 0, so next() yields nothing and ok() stays false.
  if (!reader_.ok()) return;
  remaining_ = header >> kCrelCountShift;
  has_addends_ = (header & kCrelAddendFlag) != 0;
  // With addends the first byte holds three flag bits, leaving four offset bits instead of five.
  flag_bits_ = has_addends_ ? 3 : 2;
  shift_ = static_cast<unsigned>(header & kCrelShiftMask);
}

std::size_t CrelDecoder::read(std::span<Relocation> out) {
  std::size_t count = 0;
  while (count < out.size() && next(out[count])) ++count;
  return count;
}

// Each entry starts with a byte holding 2 (or, with addends, 3) flag bits
// and the low bits of the offset delta; a set top bit continues the delta as
// a ULEB128. The flags say which of the symbol index, type and addend
// deltas (SLEB128) follow. Offsets, symbol indices, types and addends are
// running sums that wrap at the width of the class.
bool CrelDecoder::next(Relocation& out) {
  if (remaining_ == 0 || !reader_.ok()) return false;
  --remaining_;
  std::uint8_t first = reader_.byte();
  // With two flag bits, a first byte of 0x0D adds 3 to the offset and, by bit 0, reads a symbol
  // delta.
  offset_ += (first & 0x7F) >> flag_bits_;
  if (first & 0x80) offset_ += reader_.uleb() << (7 - flag_bits_);
  if (first & 1) symbol_ += static_cast<std::uint32_t>(reader_.sleb());
  if (first & 2) type_ += static_cast<std::uint32_t>(reader_.sleb());
  if (has_addends_ && (first & 4)) addend_ += static_cast<std::uint64_t>(reader_.sleb());
  // An entry whose bytes ran out is not emitted.
  if (!reader_.ok()) return false;
  const std::uint64_t width_mask = is_64_ ? ~std::uint64_t{0} : 0xFFFFFFFF;
  // The sum is kept unshifted and scaled only on output, then cut to 32 bits for a 32-bit file.
  out.offset = (offset_ << shift_) & width_mask;
  out.target = target_of(symbol_);
  out.elf_type = type_;
  out.addend = is_64_ ? static_cast<std::int64_t>(addend_)
                      : static_cast<std::int32_t>(static_cast<std::uint32_t>(addend_));
  return true;
}

bool crel_is_well_formed(std::span<const std::byte> contents, bool is_64) {
  CrelDecoder decoder(contents, is_64);
  // A fixed array, so checking allocates nothing; the entries are discarded.
  Relocation scratch[16];
  while (decoder.read(scratch) != 0) {
  }
  // Bytes after the announced count are never read, so they do not make the stream malformed.
  return decoder.ok();
}

}  // namespace object_file::detail
