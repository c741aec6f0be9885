/*
 * Assembles ELF images byte by byte from specs. Sections and relocation sections are kept as slots
 * in call order, symbols and segments in their own lists, and nothing is encoded until build(). At
 * build time final_sections() yields the null section, the slots, then .symtab/.strtab and
 * .symtab_shndx when present; build() appends .shstrtab; layout() assigns file offsets; and the
 * writers fill the file header, program headers, section bytes and section headers. Override maps
 * then patch any ident byte, header, section, symbol or segment field with a raw value. Helpers
 * wrap zlib and zstd for compressed sections.
 */
#include "qtest/elf-builder.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <memory>
#include <stdexcept>

namespace qtest {
namespace {

// Record sizes for each ELF class: file header, program header, section header and symbol entry,
// plus the address/offset width used for alignment.
struct ClassLayout {
  std::size_t file_header;
  std::size_t program_header;
  std::size_t section_header;
  std::size_t symbol;
  std::size_t word;  // address and offset width
};
constexpr ClassLayout kElf32{52, 32, 40, 16, 4};
constexpr ClassLayout kElf64{64, 56, 64, 24, 8};

// Where a field sits in its record, per class, and how wide it is.
struct FieldPlace {
  // Offset and byte width of a field within its record, for ELF32 and ELF64.
  std::size_t offset32, width32, offset64, width64;
};

// From e_entry onwards ELF64 widens addresses and offsets to 8 bytes, so later fields shift. For
// example, e_phoff is at 28 in ELF32 and at 32 in ELF64.
FieldPlace place_of(HeaderField field) {
  switch (field) {
    case HeaderField::kType: return {16, 2, 16, 2};
    case HeaderField::kMachine: return {18, 2, 18, 2};
    case HeaderField::kVersion: return {20, 4, 20, 4};
    case HeaderField::kEntry: return {24, 4, 24, 8};
    case HeaderField::kPhoff: return {28, 4, 32, 8};
    case HeaderField::kShoff: return {32, 4, 40, 8};
    case HeaderField::kFlags: return {36, 4, 48, 4};
    case HeaderField::kEhsize: return {40, 2, 52, 2};
    case HeaderField::kPhentsize: return {42, 2, 54, 2};
    case HeaderField::kPhnum: return {44, 2, 56, 2};
    case HeaderField::kShentsize: return {46, 2, 58, 2};
    case HeaderField::kShnum: return {48, 2, 60, 2};
    case HeaderField::kShstrndx: return {50, 2, 62, 2};
  }
  // Reached only for a value outside the enumerators.
  throw std::logic_error("unknown header field");
}

FieldPlace place_of(SectionField field) {
  switch (field) {
    case SectionField::kName: return {0, 4, 0, 4};
    case SectionField::kType: return {4, 4, 4, 4};
    case SectionField::kFlags: return {8, 4, 8, 8};
    case SectionField::kAddr: return {12, 4, 16, 8};
    case SectionField::kOffset: return {16, 4, 24, 8};
    case SectionField::kSize: return {20, 4, 32, 8};
    case SectionField::kLink: return {24, 4, 40, 4};
    case SectionField::kInfo: return {28, 4, 44, 4};
    case SectionField::kAddralign: return {32, 4, 48, 8};
    case SectionField::kEntsize: return {36, 4, 56, 8};
  }
  throw std::logic_error("unknown section field");
}

FieldPlace place_of(SymbolField field) {
  switch (field) {
    case SymbolField::kName: return {0, 4, 0, 4};
    case SymbolField::kValue: return {4, 4, 8, 8};
    case SymbolField::kSize: return {8, 4, 16, 8};
    case SymbolField::kInfo: return {12, 1, 4, 1};
    case SymbolField::kOther: return {13, 1, 5, 1};
    case SymbolField::kShndx: return {14, 2, 6, 2};
  }
  throw std::logic_error("unknown symbol field");
}

// ELF64 places p_flags second, at offset 4. ELF32 keeps it after p_memsz, at offset 24.
FieldPlace place_of(SegmentField field) {
  switch (field) {
    case SegmentField::kType: return {0, 4, 0, 4};
    case SegmentField::kFlags: return {24, 4, 4, 4};
    case SegmentField::kOffset: return {4, 4, 8, 8};
    case SegmentField::kVaddr: return {8, 4, 16, 8};
    case SegmentField::kPaddr: return {12, 4, 24, 8};
    case SegmentField::kFilesz: return {16, 4, 32, 8};
    case SegmentField::kMemsz: return {20, 4, 40, 8};
    case SegmentField::kAlign: return {28, 4, 48, 8};
  }
  throw std::logic_error("unknown segment field");
}

// Appends and patches integers in one byte order.
class Writer {
 public:
  // Holds a reference to `out`, which must outlive the writer. Several writers may share one
  // vector.
  Writer(bool big_endian, std::vector<std::byte>& out) : big_endian_(big_endian), out_(out) {}

  // Overwrites `width` bytes at `offset`, zero-filling any gap first. This is how fields are
  // patched after the bytes around them exist. For example, put(18, 0x3E, 2) little-endian stores
  // 3E 00 at bytes 18 and 19.
  void put(std::size_t offset, std::uint64_t value, std::size_t width) {
    const auto bytes = encode(value, width);
    if (out_.size() < offset + width) out_.resize(offset + width);
    std::copy_n(bytes.begin(), width, out_.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  // Appends byte by byte rather than growing and then patching or inserting a
  // range: g++ 12 at -O3 misreads both on a short vector of known size and
  // warns about writing past its end.
  void append(std::uint64_t value, std::size_t width) {
    const auto bytes = encode(value, width);
    for (std::size_t i = 0; i < width; ++i) out_.push_back(bytes[i]);
  }
  // `record` is the file offset where the header or symbol record starts.
  void put_field(std::size_t record, FieldPlace place, std::uint64_t value, bool elf64) {
    put(record + (elf64 ? place.offset64 : place.offset32), value, elf64 ? place.width64 : place.width32);
  }
  void append(std::span<const std::byte> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void align(std::size_t alignment) {
    while (out_.size() % alignment != 0) out_.push_back(std::byte{0});
  }
  // Current length of the vector, which is also where the next append lands.
  std::size_t size() const { return out_.size(); }

 private:
  static constexpr std::size_t kWidestField = 8;

  // The low `width` bytes of `value` in the writer's byte order.
  std::array<std::byte, kWidestField> encode(std::uint64_t value, std::size_t width) const {
    std::array<std::byte, kWidestField> bytes{};
    for (std::size_t i = 0; i < width; ++i) {
      const std::size_t shift = 8 * (big_endian_ ? width - 1 - i : i);
      bytes[i] = static_cast<std::byte>((value >> shift) & 0xFF);
    }
    return bytes;
  }

  bool big_endian_;
  std::vector<std::byte>& out_;
};

// Copies `bytes` into `out` at `offset`, growing `out` as needed.
void place_bytes(std::vector<std::byte>& out, std::size_t offset, const std::vector<std::byte>& bytes) {
  // Never shrinks `out`. Bytes between the old end and `offset` become zero.
  out.resize(std::max(out.size(), offset + bytes.size()));
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Where a section's bytes go in the file: only small powers of two are honoured,
// so a test can ask for any alignment value in the header.
std::size_t file_alignment(std::uint64_t alignment) {
  // Alignments of 16 and 256 are honoured. 0, 3 and 4096 all fall back to 1. The header still
  // records the requested value, since write_section_headers writes section.alignment unchanged.
  constexpr std::uint64_t kLargestFileAlignment = 256;
  bool power_of_two = alignment != 0 && (alignment & (alignment - 1)) == 0;
  return power_of_two && alignment <= kLargestFileAlignment ? static_cast<std::size_t>(alignment) : 1;
}

// Zero-terminated names, each at the offset add() returns; offset 0 is the empty name.
class StringTable {
 public:
  // The leading zero byte makes offset 0 the empty name. Names are never merged, so adding the
  // same name twice stores it twice at two offsets.
  StringTable() : bytes_{std::byte{0}} {}
  std::uint32_t add(const std::string& name) {
    if (name.empty()) return 0;
    auto offset = static_cast<std::uint32_t>(bytes_.size());
    for (char c : name) bytes_.push_back(static_cast<std::byte>(c));
    bytes_.push_back(std::byte{0});
    return offset;
  }
  const std::vector<std::byte>& bytes() const { return bytes_; }

 private:
  std::vector<std::byte> bytes_;
};

// Seven bits per byte, low group first, with the top bit set while more follow. 300 encodes as AC
// 02, and 0 as a single 00.
void put_uleb(std::vector<std::byte>& out, std::uint64_t value) {
  do {
    std::uint8_t b = value & 0x7F;
    value >>= 7;
    if (value != 0) b |= 0x80;
    out.push_back(static_cast<std::byte>(b));
  } while (value != 0);
}

// Emits groups until the remaining value is only copies of the sign bit, which is bit 6 of the
// last byte. -1 encodes as 7F, while 64 needs C0 00 because its bit 6 would otherwise read as
// negative.
void put_sleb(std::vector<std::byte>& out, std::int64_t value) {
  while (true) {
    std::uint8_t b = value & 0x7F;
    value >>= 7;  // arithmetic shift keeps the sign
    bool done = (value == 0 && !(b & 0x40)) || (value == -1 && (b & 0x40));
    out.push_back(static_cast<std::byte>(done ? b : b | 0x80));
    if (done) return;
  }
}

// The compact relocation stream: a header (count * 8 + addend flag 4 + shift),
// then per entry a byte with the flags and the low offset-delta bits, the rest
// of the delta as ULEB128, and the changed fields as SLEB128 deltas.
std::vector<std::byte> encode_crel(const RelocationSpec& spec) {
  std::vector<std::byte> out;
  // The shift is masked to 0..3 and sits in the low two header bits.
  std::uint64_t flags = (spec.crel_addends ? 4 : 0) | (spec.crel_shift & 3);
  put_uleb(out, spec.entries.size() * 8 + flags);
  // Each entry byte starts with these flag bits: 1 when the symbol changed, 2 when the type
  // changed, and 4 when the addend changed, the last only when addends are present.
  unsigned flag_bits = spec.crel_addends ? 3 : 2;
  std::uint64_t offset = 0;
  std::uint32_t symbol = 0;
  std::uint32_t type = 0;
  std::int64_t addend = 0;
  for (const RelocationEntry& entry : spec.entries) {
    // The delta is counted in units of 1 << shift from the previous offset, starting at 0. With
    // shift 2, offsets 8 then 24 give deltas 2 then 4.
    std::uint64_t delta = (entry.offset >> spec.crel_shift) - (offset >> spec.crel_shift);
    offset = entry.offset;
    std::uint64_t b = (delta << flag_bits) | (entry.symbol != symbol ? 1 : 0) | (entry.type != type ? 2 : 0);
    if (spec.crel_addends && entry.addend != addend) b |= 4;
    // A delta fits the first byte when it is below 1 << (7 - flag_bits). Otherwise that byte keeps
    // the low 7 - flag_bits delta bits plus a continuation bit, and the rest follow as ULEB128.
    // For example, with 2 flag bits a delta of 40 gives byte 0xA0 (plus flags) followed by ULEB 1.
    if (delta < (0x80u >> flag_bits)) {
      out.push_back(static_cast<std::byte>(b));
    } else {
      out.push_back(static_cast<std::byte>((b & 0x7F) | 0x80));
      put_uleb(out, delta >> (7 - flag_bits));
    }
    // Differences go through int32_t, so a symbol 5 after 7 is encoded as -2.
    if (b & 1) put_sleb(out, static_cast<std::int32_t>(entry.symbol - symbol));
    if (b & 2) put_sleb(out, static_cast<std::int32_t>(entry.type - type));
    // Without addends, bit 2 is an offset bit, not the addend flag.
    if (spec.crel_addends && (b & 4)) {
      // Subtracting in unsigned arithmetic avoids signed overflow, and the result is then read as
      // a signed delta.
      put_sleb(out, static_cast<std::int64_t>(static_cast<std::uint64_t>(entry.addend) - addend));
    }
    symbol = entry.symbol;
    type = entry.type;
    addend = entry.addend;
  }
  return out;
}

}  // namespace

// phoff stays 0 when there are no segments.
struct ElfBuilder::Layout {
  std::size_t phoff = 0;
  std::size_t shoff = 0;
  std::vector<std::size_t> section_offsets;  // file offset of each section's bytes
  std::vector<std::size_t> segment_offsets;  // file offset of each segment's own bytes
};

// Setters return *this for chaining.
ElfBuilder& ElfBuilder::machine(std::uint16_t machine) {
  machine_ = machine;
  return *this;
}
ElfBuilder& ElfBuilder::file_type(std::uint16_t type) {
  file_type_ = type;
  return *this;
}
// Class and byte order are read immediately by add_compressed_section, so set them before adding
// compressed sections.
ElfBuilder& ElfBuilder::elf64() {
  elf64_ = true;
  return *this;
}
ElfBuilder& ElfBuilder::big_endian() {
  big_endian_ = true;
  return *this;
}

// Returns the section header index. Index 0 is the null section, so the first slot added is 1.
std::size_t ElfBuilder::add_section(SectionSpec spec) {
  slots_.push_back({std::move(spec), std::nullopt});
  return slots_.size();
}

std::size_t ElfBuilder::add_text(std::string name, std::vector<std::byte> contents, std::uint64_t alignment) {
  return add_section({.name = std::move(name), .flags = elf::kShfAlloc | elf::kShfExecinstr,
                      .alignment = alignment, .contents = std::move(contents)});
}

std::size_t ElfBuilder::add_data(std::string name, std::vector<std::byte> contents, std::uint64_t alignment) {
  return add_section({.name = std::move(name), .flags = elf::kShfAlloc | elf::kShfWrite,
                      .alignment = alignment, .contents = std::move(contents)});
}

// NOBITS carries no bytes; its size appears only in the header.
std::size_t ElfBuilder::add_nobits(std::string name, std::uint64_t size, std::uint64_t alignment) {
  return add_section({.name = std::move(name), .type = elf::kShtNobits, .flags = elf::kShfAlloc | elf::kShfWrite,
                      .alignment = alignment, .nobits_size = size});
}

// Stores a compression header followed by the compressed bytes. ch_type, ch_reserved (ELF64 only),
// ch_size as the uncompressed length and ch_addralign as the requested alignment are encoded in
// the current class and byte order. The section's own alignment becomes the word size to match
// that header.
std::size_t ElfBuilder::add_compressed_section(SectionSpec spec, Compression compression) {
  std::vector<std::byte> stored;
  Writer writer(big_endian_, stored);
  std::uint64_t size = spec.contents.size();
  writer.append(compression == Compression::kZlib ? elf::kCompressZlib : elf::kCompressZstd, 4);
  if (elf64_) writer.append(0, 4);  // ch_reserved
  writer.append(size, elf64_ ? 8 : 4);
  writer.append(spec.alignment, elf64_ ? 8 : 4);
  writer.append(compress(compression, spec.contents));
  spec.contents = std::move(stored);
  spec.flags |= elf::kShfCompressed;
  spec.alignment = elf64_ ? 8 : 4;
  return add_section(std::move(spec));
}

// Uses the GNU layout: "ZLIB", an 8-byte big-endian uncompressed size, then a zlib stream. It is
// big-endian whatever the file's byte order, and SHF_COMPRESSED is not set.
std::size_t ElfBuilder::add_gnu_compressed_section(SectionSpec spec) {
  std::vector<std::byte> stored = bytes_of("ZLIB");
  Writer big(true, stored);
  big.append(spec.contents.size(), 8);
  big.append(zlib_compress(spec.contents));
  spec.contents = std::move(stored);
  return add_section(std::move(spec));
}

// The spec is encoded only at build time. Its default name, link and symtab index then reflect
// every slot added later.
std::size_t ElfBuilder::add_relocations(RelocationSpec spec) {
  slots_.push_back({SectionSpec{}, std::move(spec)});
  return slots_.size();
}

// The returned index counts from 1 because symbol 0 is the null entry, so it matches the symbol
// table index.
std::size_t ElfBuilder::add_symbol(SymbolSpec spec) {
  symbols_.push_back(std::move(spec));
  return symbols_.size();
}

ElfBuilder& ElfBuilder::symbol_table() {
  force_symtab_ = true;
  return *this;
}

ElfBuilder& ElfBuilder::extended_section_indices(std::vector<std::uint32_t> entries) {
  shndx_entries_ = std::move(entries);
  return *this;
}

// Unlike sections and symbols, segments have no null entry, so this index counts from 0.
std::size_t ElfBuilder::add_segment(SegmentSpec spec) {
  segments_.push_back(std::move(spec));
  return segments_.size() - 1;
}

// Overrides are keyed maps, so a later call for the same field replaces an earlier one.
ElfBuilder& ElfBuilder::ident(std::size_t byte, std::uint8_t value) {
  ident_overrides_[byte] = value;
  return *this;
}
ElfBuilder& ElfBuilder::header(HeaderField field, std::uint64_t value) {
  header_overrides_[field] = value;
  return *this;
}
ElfBuilder& ElfBuilder::section_header(std::size_t index, SectionField field, std::uint64_t value) {
  section_overrides_[{index, field}] = value;
  return *this;
}
ElfBuilder& ElfBuilder::symbol(std::size_t index, SymbolField field, std::uint64_t value) {
  symbol_overrides_[{index, field}] = value;
  return *this;
}
ElfBuilder& ElfBuilder::program_header(std::size_t index, SegmentField field, std::uint64_t value) {
  segment_overrides_[{index, field}] = value;
  return *this;
}

// .symtab_shndx links to .symtab, so asking for it also forces a symbol table.
bool ElfBuilder::has_symtab() const { return force_symtab_ || !symbols_.empty() || shndx_entries_.has_value(); }

// The symbol table follows the slots, which occupy indices 1..N, so .symtab is N+1 and .strtab is
// N+2. Both are 0 when there is no symbol table.
std::size_t ElfBuilder::symtab_index() const { return has_symtab() ? slots_.size() + 1 : 0; }
std::size_t ElfBuilder::strtab_index() const { return has_symtab() ? slots_.size() + 2 : 0; }
// With 3 slots, symbols and shndx entries, the indices are symtab 4, strtab 5, shndx 6 and
// .shstrtab 7.
std::size_t ElfBuilder::shstrtab_index() const {
  return slots_.size() + 1 + (has_symtab() ? 2 : 0) + (shndx_entries_ ? 1 : 0);
}

SectionSpec ElfBuilder::relocation_section(const RelocationSpec& spec) const {
  // RelocationFormat's numeric value indexes this array, so the enum order must stay rel, rela,
  // crel.
  static constexpr const char* kPrefixes[] = {".rel", ".rela", ".crel"};
  SectionSpec section;
  std::size_t format = static_cast<std::size_t>(spec.format);
  // An out-of-range target leaves only the prefix as the default name.
  std::string target_name = spec.target >= 1 && spec.target <= slots_.size() ? slots_[spec.target - 1].section.name : "";
  section.name = spec.name.empty() ? kPrefixes[format] + target_name : spec.name;
  // Without a symbol table the default link is 0.
  section.link = spec.link.value_or(static_cast<std::uint32_t>(symtab_index()));
  section.info = static_cast<std::uint32_t>(spec.target);
  std::size_t word = elf64_ ? 8 : 4;
  // A CREL stream is a byte sequence with no fixed entry size, so entry_size stays 0 and alignment
  // is 1.
  section.alignment = spec.format == RelocationFormat::kCrel ? 1 : word;
  if (spec.format == RelocationFormat::kCrel) {
    section.type = elf::kShtCrel;
    section.contents = encode_crel(spec);
    return section;
  }
  bool rela = spec.format == RelocationFormat::kRela;
  section.type = rela ? elf::kShtRela : elf::kShtRel;
  section.entry_size = word * (rela ? 3 : 2);
  Writer writer(big_endian_, section.contents);
  for (const RelocationEntry& entry : spec.entries) {
    writer.append(entry.offset, word);
    // ELF64 packs the symbol into the high 32 bits and the type into the low 32. ELF32 uses symbol
    // << 8 and an 8-bit type. For example, symbol 3 with type 4 gives 0x304 in ELF32.
    std::uint64_t info = elf64_ ? (std::uint64_t{entry.symbol} << 32) | entry.type
                                : (std::uint64_t{entry.symbol} << 8) | (entry.type & 0xFF);
    writer.append(info, word);
    if (rela) writer.append(static_cast<std::uint64_t>(entry.addend), word);
  }
  return section;
}

std::vector<std::byte> ElfBuilder::strtab_contents() const {
  StringTable strings;
  for (const SymbolSpec& symbol : symbols_) strings.add(symbol.name);
  return strings.bytes();
}

SectionSpec ElfBuilder::symtab_section() const {
  SectionSpec section{.name = ".symtab", .type = elf::kShtSymtab, .alignment = elf64_ ? 8u : 4u};
  section.link = static_cast<std::uint32_t>(strtab_index());
  section.entry_size = elf64_ ? kElf64.symbol : kElf32.symbol;
  // Names are added in the same order as strtab_contents(), so each offset points at the right
  // string.
  StringTable strings;  // the same offsets as strtab_contents()
  Writer writer(big_endian_, section.contents);
  writer.append(std::vector<std::byte>(section.entry_size));  // the null symbol
  std::size_t first_global = 1;
  for (std::size_t i = 0; i < symbols_.size(); ++i) {
    const SymbolSpec& symbol = symbols_[i];
    std::uint32_t name = strings.add(symbol.name);
    std::uint8_t info = static_cast<std::uint8_t>((symbol.binding << 4) | (symbol.type & 0xF));
    // sh_info must be one past the last local, and the +2 accounts for the null symbol. This
    // tracks the last local anywhere in the list, so symbols [global, local] give 3.
    if (symbol.binding == elf::kStbLocal) first_global = i + 2;
    writer.append(name, 4);
    if (elf64_) {
      writer.append(info, 1);
      writer.append(symbol.other, 1);
      writer.append(symbol.shndx, 2);
      writer.append(symbol.value, 8);
      writer.append(symbol.size, 8);
    } else {
      writer.append(symbol.value, 4);
      writer.append(symbol.size, 4);
      writer.append(info, 1);
      writer.append(symbol.other, 1);
      writer.append(symbol.shndx, 2);
    }
  }
  section.info = static_cast<std::uint32_t>(first_global);
  return section;
}

std::vector<SectionSpec> ElfBuilder::final_sections() const {
  // Alignment 0 maps to file alignment 1, and the null section's offset is forced to 0 by
  // layout().
  std::vector<SectionSpec> sections{SectionSpec{.type = elf::kShtNull, .alignment = 0}};
  for (const Slot& slot : slots_) {
    sections.push_back(slot.relocations ? relocation_section(*slot.relocations) : slot.section);
  }
  if (has_symtab()) {
    sections.push_back(symtab_section());
    sections.push_back({.name = ".strtab", .type = elf::kShtStrtab, .contents = strtab_contents()});
  }
  if (shndx_entries_) {
    SectionSpec shndx{.name = ".symtab_shndx", .type = elf::kShtSymtabShndx, .alignment = 4, .entry_size = 4};
    shndx.link = static_cast<std::uint32_t>(symtab_index());
    Writer writer(big_endian_, shndx.contents);
    for (std::uint32_t entry : *shndx_entries_) writer.append(entry, 4);
    sections.push_back(std::move(shndx));
  }
  return sections;  // ".shstrtab" is added by build(), once every name is known
}

// File order is: header, program headers, each segment's own bytes at 4-byte boundaries, then
// sections in index order at their file alignment, then section headers at word alignment. NOBITS
// sections get an offset but take no space. For example, in ELF64 with no segments, a 5-byte
// section aligned to 8 lands at 64 and the next section aligned to 4 lands at 72.
ElfBuilder::Layout ElfBuilder::layout(const std::vector<SectionSpec>& sections) const {
  const ClassLayout& sizes = elf64_ ? kElf64 : kElf32;
  Layout layout;
  std::size_t cursor = sizes.file_header;
  if (!segments_.empty()) {
    layout.phoff = cursor;
    cursor += segments_.size() * sizes.program_header;
  }
  for (const SegmentSpec& segment : segments_) {
    cursor = (cursor + 3) / 4 * 4;
    layout.segment_offsets.push_back(cursor);
    cursor += segment.contents.size();
  }
  for (const SectionSpec& section : sections) {
    std::size_t alignment = file_alignment(section.alignment);
    cursor = (cursor + alignment - 1) / alignment * alignment;
    layout.section_offsets.push_back(section.type == elf::kShtNull ? 0 : cursor);
    if (section.type != elf::kShtNobits) cursor += section.contents.size();
  }
  layout.shoff = (cursor + sizes.word - 1) / sizes.word * sizes.word;
  return layout;
}

// `index` is a section header index. at() throws for indices past the last section before
// .shstrtab.
std::uint64_t ElfBuilder::contents_offset(std::size_t index) const {
  // ".shstrtab" comes last, so leaving it out moves no other section.
  return layout(final_sections()).section_offsets.at(index);
}

std::vector<std::byte> ElfBuilder::build() const {
  std::vector<SectionSpec> sections = final_sections();
  StringTable names;
  std::vector<std::uint32_t> name_offsets;
  for (const SectionSpec& section : sections) name_offsets.push_back(names.add(section.name));
  // The name .shstrtab goes in last so the table describes itself.
  name_offsets.push_back(names.add(".shstrtab"));
  sections.push_back({.name = ".shstrtab", .type = elf::kShtStrtab, .contents = names.bytes()});
  Layout where = layout(sections);

  std::vector<std::byte> out;
  write_file_header(out, where, sections.size());
  write_segments(out, where, sections);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const SectionSpec& section = sections[i];
    // The null and NOBITS sections have no file bytes.
    if (section.type == elf::kShtNull || section.type == elf::kShtNobits) continue;
    place_bytes(out, where.section_offsets[i], section.contents);
  }
  // Pads to the word-aligned section header offset so the headers start at shoff.
  out.resize(where.shoff);
  write_section_headers(out, where, sections, name_offsets);
  // Runs last so raw overrides win over every computed field, using the same layout the writers
  // used.
  apply_overrides(out, where);
  return out;
}

void ElfBuilder::write_file_header(std::vector<std::byte>& out, const Layout& where, std::size_t section_count) const {
  const ClassLayout& sizes = elf64_ ? kElf64 : kElf32;
  Writer writer(big_endian_, out);
  // e_ident holds the magic, class (1 for 32-bit, 2 for 64-bit), data encoding (1 little, 2 big)
  // and version 1. The remaining ident bytes come out zero when put() grows the vector to e_type
  // at 16.
  writer.append(bytes_of({0x7F, 'E', 'L', 'F', elf64_ ? 2u : 1u, big_endian_ ? 2u : 1u, 1}));
  auto put = [&](HeaderField field, std::uint64_t value) { writer.put_field(0, place_of(field), value, elf64_); };
  put(HeaderField::kType, file_type_);
  put(HeaderField::kMachine, machine_);
  put(HeaderField::kVersion, 1);
  put(HeaderField::kPhoff, where.phoff);
  put(HeaderField::kShoff, where.shoff);
  put(HeaderField::kEhsize, sizes.file_header);
  put(HeaderField::kPhentsize, segments_.empty() ? 0 : sizes.program_header);
  put(HeaderField::kPhnum, segments_.size());
  put(HeaderField::kShentsize, sizes.section_header);
  put(HeaderField::kShnum, section_count);
  // .shstrtab is always the last section, because build() appends it after final_sections().
  put(HeaderField::kShstrndx, section_count - 1);
}

// A segment tied to a section header index reports that section's offset and stored size.
// Otherwise its own bytes go at the offset reserved by layout(). A memory size of 0 means the same
// as the file size.
void ElfBuilder::write_segments(std::vector<std::byte>& out, const Layout& where,
                                const std::vector<SectionSpec>& sections) const {
  const ClassLayout& sizes = elf64_ ? kElf64 : kElf32;
  Writer writer(big_endian_, out);
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const SegmentSpec& segment = segments_[i];
    std::size_t offset = where.segment_offsets[i];
    std::size_t file_size = segment.contents.size();
    if (segment.section) {
      offset = where.section_offsets.at(*segment.section);
      file_size = sections.at(*segment.section).contents.size();
    } else {
      place_bytes(out, offset, segment.contents);
    }
    std::size_t record = where.phoff + i * sizes.program_header;
    auto put = [&](SegmentField field, std::uint64_t value) { writer.put_field(record, place_of(field), value, elf64_); };
    put(SegmentField::kType, segment.type);
    put(SegmentField::kFlags, segment.flags);
    put(SegmentField::kOffset, offset);
    put(SegmentField::kVaddr, segment.virtual_address);
    put(SegmentField::kPaddr, segment.physical_address);
    put(SegmentField::kFilesz, file_size);
    put(SegmentField::kMemsz, segment.memory_size != 0 ? segment.memory_size : file_size);
    put(SegmentField::kAlign, segment.alignment);
  }
}

void ElfBuilder::write_section_headers(std::vector<std::byte>& out, const Layout& where,
                                       const std::vector<SectionSpec>& sections,
                                       const std::vector<std::uint32_t>& name_offsets) const {
  const ClassLayout& sizes = elf64_ ? kElf64 : kElf32;
  Writer writer(big_endian_, out);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const SectionSpec& section = sections[i];
    std::size_t record = where.shoff + i * sizes.section_header;
    auto put = [&](SectionField field, std::uint64_t value) { writer.put_field(record, place_of(field), value, elf64_); };
    put(SectionField::kName, name_offsets[i]);
    put(SectionField::kType, section.type);
    put(SectionField::kFlags, section.flags);
    // Addresses are always written as 0. A test sets them through section_header overrides.
    put(SectionField::kAddr, 0);
    put(SectionField::kOffset, where.section_offsets[i]);
    // NOBITS reports its requested size; every other section reports its stored bytes.
    put(SectionField::kSize, section.type == elf::kShtNobits ? section.nobits_size : section.contents.size());
    put(SectionField::kLink, section.link);
    put(SectionField::kInfo, section.info);
    put(SectionField::kAddralign, section.alignment);
    put(SectionField::kEntsize, section.entry_size);
  }
}

// Groups are applied as ident bytes, file header, sections, symbols, then segments, so a later
// group overwrites an earlier one where they overlap. Section and symbol keys are table indices,
// with 0 being the null entry.
void ElfBuilder::apply_overrides(std::vector<std::byte>& out, const Layout& where) const {
  const ClassLayout& sizes = elf64_ ? kElf64 : kElf32;
  Writer writer(big_endian_, out);
  auto put = [&](std::size_t record, FieldPlace place, std::uint64_t value) {
    writer.put_field(record, place, value, elf64_);
  };
  for (const auto& [byte, value] : ident_overrides_) writer.put(byte, value, 1);
  for (const auto& [field, value] : header_overrides_) put(0, place_of(field), value);
  for (const auto& [key, value] : section_overrides_) {
    put(where.shoff + key.first * sizes.section_header, place_of(key.second), value);
  }
  // The symbol table's offset comes from the same layout, so symbol k sits at that offset plus k
  // records.
  std::size_t symtab_offset = has_symtab() ? where.section_offsets[symtab_index()] : 0;
  for (const auto& [key, value] : symbol_overrides_) {
    assert(has_symtab());
    put(symtab_offset + key.first * sizes.symbol, place_of(key.second), value);
  }
  for (const auto& [key, value] : segment_overrides_) {
    put(where.phoff + key.first * sizes.program_header, place_of(key.second), value);
  }
}

// Produces a zlib-wrapped stream. compressBound sizes the buffer, compress2 shrinks `size` to the
// bytes actually written, and a failure throws.
std::vector<std::byte> zlib_compress(std::span<const std::byte> bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::vector<std::byte> out(size);
  int status = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                         static_cast<uLong>(bytes.size()), Z_DEFAULT_COMPRESSION);
  if (status != Z_OK) throw std::runtime_error("zlib compression failed");
  out.resize(size);
  return out;
}

namespace {

// One zstd frame at level 3, which records its content size or not.
std::vector<std::byte> zstd_frame(std::span<const std::byte> bytes, bool records_size) {
  constexpr int kLevel = 3;
  // The unique_ptr frees the context on every path, including the throws below.
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!context || ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kLevel)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, records_size ? 1 : 0))) {
    throw std::runtime_error("zstd compression failed");
  }
  std::vector<std::byte> out(ZSTD_compressBound(bytes.size()));
  std::size_t size = ZSTD_compress2(context.get(), out.data(), out.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(size)) throw std::runtime_error("zstd compression failed");
  out.resize(size);
  return out;
}

}  // namespace

std::vector<std::byte> zstd_compress(std::span<const std::byte> bytes) { return zstd_frame(bytes, true); }

// kZstdUnsized produces a frame that leaves the content size out of its header.
std::vector<std::byte> compress(Compression compression, std::span<const std::byte> bytes) {
  switch (compression) {
    case Compression::kZlib:
      return zlib_compress(bytes);
    case Compression::kZstd:
      return zstd_compress(bytes);
    case Compression::kZstdUnsized:
      return zstd_frame(bytes, false);
  }
  throw std::logic_error("unknown compression");
}

// An ELF32 compression header, always little-endian, for callers that assemble section bytes
// themselves.
std::vector<std::byte> compression_header32(std::uint32_t type, std::uint32_t size, std::uint32_t alignment) {
  std::vector<std::byte> out;
  Writer writer(false, out);
  writer.append(type, 4);
  writer.append(size, 4);
  writer.append(alignment, 4);
  return out;
}

std::vector<std::byte> bytes_of(std::string_view text) {
  std::vector<std::byte> bytes;
  for (char c : text) bytes.push_back(static_cast<std::byte>(c));
  return bytes;
}

// Each value keeps only its low 8 bits.
std::vector<std::byte> bytes_of(std::initializer_list<unsigned> values) {
  std::vector<std::byte> bytes;
  for (unsigned value : values) bytes.push_back(static_cast<std::byte>(value));
  return bytes;
}

}  // namespace qtest
