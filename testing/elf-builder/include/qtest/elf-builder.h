// Writes ELF relocatable objects in code for tests: sections, symbols,
// REL/RELA/CREL relocation sections, compressed sections and program headers.
// By default it emits the smallest valid input (a little-endian ELF32 object
// of machine 0xF8 with only the null section and the section name table);
// each override hook breaks exactly one field of the finished file.
//
// Layout of the output, in file order: the ELF header, the program headers
// (when there are any), the contents of every section in header order (each
// at its own alignment), then the section header table. Section header
// indices follow the order of the add_* calls, from 1; the builder appends
// ".symtab" and ".strtab" (when a symbol was added or symbol_table() was
// called), ".symtab_shndx" (when extended indices were given) and
// ".shstrtab" after them, in that order.
//
//   qtest::ElfBuilder b;                                   // ELF32 LE, machine 0xF8
//   std::size_t text = b.add_text(".text", bytes);         // header index 1
//   std::size_t main = b.add_symbol({.name = "main", .type = qtest::elf::kSttFunc,
//                                    .shndx = static_cast<std::uint16_t>(text)});
//   b.add_relocations({.format = qtest::RelocationFormat::kRela, .target = text,
//                      .entries = {{.offset = 0, .symbol = static_cast<std::uint32_t>(main),
//                                   .type = 4, .addend = -4}}});
//   b.section_header(text, qtest::SectionField::kOffset, 0x10000);  // break one field
//   std::vector<std::byte> object = b.build();
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qtest {

// ELF constants the tests name.
namespace elf {
inline constexpr std::uint16_t kMachineDedovozu = 0xF8;
inline constexpr std::uint16_t kTypeRel = 1;
inline constexpr std::uint16_t kTypeExec = 2;

inline constexpr std::uint32_t kShtNull = 0;
inline constexpr std::uint32_t kShtProgbits = 1;
inline constexpr std::uint32_t kShtSymtab = 2;
inline constexpr std::uint32_t kShtStrtab = 3;
inline constexpr std::uint32_t kShtRela = 4;
inline constexpr std::uint32_t kShtNote = 7;
inline constexpr std::uint32_t kShtNobits = 8;
inline constexpr std::uint32_t kShtRel = 9;
inline constexpr std::uint32_t kShtDynsym = 11;
inline constexpr std::uint32_t kShtSymtabShndx = 18;
inline constexpr std::uint32_t kShtCrel = 0x40000014;

inline constexpr std::uint64_t kShfWrite = 0x1;
inline constexpr std::uint64_t kShfAlloc = 0x2;
inline constexpr std::uint64_t kShfExecinstr = 0x4;
inline constexpr std::uint64_t kShfStrings = 0x20;
inline constexpr std::uint64_t kShfTls = 0x400;
inline constexpr std::uint64_t kShfCompressed = 0x800;

inline constexpr std::uint8_t kStbLocal = 0;
inline constexpr std::uint8_t kStbGlobal = 1;
inline constexpr std::uint8_t kStbWeak = 2;

inline constexpr std::uint8_t kSttNotype = 0;
inline constexpr std::uint8_t kSttObject = 1;
inline constexpr std::uint8_t kSttFunc = 2;
inline constexpr std::uint8_t kSttSection = 3;
inline constexpr std::uint8_t kSttFile = 4;
inline constexpr std::uint8_t kSttCommon = 5;
inline constexpr std::uint8_t kSttTls = 6;
inline constexpr std::uint8_t kSttGnuIfunc = 10;

inline constexpr std::uint16_t kShnUndef = 0;
inline constexpr std::uint16_t kShnAbs = 0xFFF1;
inline constexpr std::uint16_t kShnCommon = 0xFFF2;
inline constexpr std::uint16_t kShnXindex = 0xFFFF;

inline constexpr std::uint32_t kPtLoad = 1;
inline constexpr std::uint32_t kPfX = 1;
inline constexpr std::uint32_t kPfW = 2;
inline constexpr std::uint32_t kPfR = 4;

inline constexpr std::uint32_t kCompressZlib = 1;
inline constexpr std::uint32_t kCompressZstd = 2;
}  // namespace elf

struct SectionSpec {
  std::string name{};
  std::uint32_t type = elf::kShtProgbits;
  std::uint64_t flags = 0;
  std::uint64_t alignment = 1;
  std::vector<std::byte> contents{};  // the stored bytes (not used for NOBITS)
  std::uint64_t nobits_size = 0;    // sh_size of a NOBITS section
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint64_t entry_size = 0;
};

struct SymbolSpec {
  std::string name{};  // empty: st_name 0
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  std::uint8_t binding = elf::kStbGlobal;
  std::uint8_t type = elf::kSttNotype;
  std::uint16_t shndx = elf::kShnUndef;  // raw st_shndx, special values included
  std::uint8_t other = 0;
};

struct RelocationEntry {
  std::uint64_t offset = 0;
  std::uint32_t symbol = 0;  // r_sym
  std::uint32_t type = 0;    // r_type
  std::int64_t addend = 0;   // written for RELA and for CREL with addends only
};

enum class RelocationFormat { kRel, kRela, kCrel };

struct RelocationSpec {
  RelocationFormat format = RelocationFormat::kRela;
  std::size_t target = 0;  // sh_info: the section the entries apply to
  std::vector<RelocationEntry> entries{};
  // sh_link; by default the symbol table's index (0 when there is none).
  std::optional<std::uint32_t> link{};
  // For CREL: whether entries store addends (header flag 4).
  bool crel_addends = true;
  // For CREL: the offset shift of the header (offsets must be multiples of 1 << shift).
  std::uint8_t crel_shift = 0;
  std::string name{};  // default ".rel"/".rela"/".crel" + the target's name
};

enum class Compression {
  kZlib,
  kZstd,  // one frame that records its content size, as a one-shot compressor writes it
  // One frame that does not, as a streaming compressor writes it: its decoder
  // cannot write straight into the output and buffers the window instead.
  kZstdUnsized,
};

struct SegmentSpec {
  std::uint32_t type = elf::kPtLoad;
  std::uint32_t flags = elf::kPfR | elf::kPfX;
  std::uint64_t virtual_address = 0;
  std::uint64_t physical_address = 0;
  std::uint64_t memory_size = 0;  // 0: the file size
  std::uint64_t alignment = 4;
  // The file bytes: either these, placed after the program headers, or the
  // file bytes of the section with header index `section`.
  std::vector<std::byte> contents{};
  std::optional<std::size_t> section{};
};

// Fields that the override hooks can replace in the finished file.
enum class HeaderField {
  kType, kMachine, kVersion, kEntry, kPhoff, kShoff, kFlags, kEhsize,
  kPhentsize, kPhnum, kShentsize, kShnum, kShstrndx,
};
enum class SectionField { kName, kType, kFlags, kAddr, kOffset, kSize, kLink, kInfo, kAddralign, kEntsize };
enum class SymbolField { kName, kValue, kSize, kInfo, kOther, kShndx };
enum class SegmentField { kType, kFlags, kOffset, kVaddr, kPaddr, kFilesz, kMemsz, kAlign };

class ElfBuilder {
 public:
  ElfBuilder() = default;

  ElfBuilder& machine(std::uint16_t machine);
  ElfBuilder& file_type(std::uint16_t type);
  // Other classes and byte orders, for reader tests.
  ElfBuilder& elf64();
  ElfBuilder& big_endian();

  // Adds a section and returns its header index.
  std::size_t add_section(SectionSpec spec);
  // Convenience forms of add_section.
  std::size_t add_text(std::string name, std::vector<std::byte> contents, std::uint64_t alignment = 4);
  std::size_t add_data(std::string name, std::vector<std::byte> contents, std::uint64_t alignment = 4);
  std::size_t add_nobits(std::string name, std::uint64_t size, std::uint64_t alignment = 4);
  // A section stored with a compression header (SHF_COMPRESSED added to the
  // spec's flags); spec.contents are the bytes before compression.
  std::size_t add_compressed_section(SectionSpec spec, Compression compression);
  // A GNU compressed section: "ZLIB", the size as 8 big-endian bytes, then
  // zlib data. spec.name should begin with ".zdebug_".
  std::size_t add_gnu_compressed_section(SectionSpec spec);
  // Adds a relocation section and returns its header index.
  std::size_t add_relocations(RelocationSpec spec);

  // Adds a symbol and returns its symbol table index (from 1).
  std::size_t add_symbol(SymbolSpec spec);
  // Emits the symbol table even when no symbol was added.
  ElfBuilder& symbol_table();
  // Emits ".symtab_shndx" with these entries (entry 0 first, one per symbol index).
  ElfBuilder& extended_section_indices(std::vector<std::uint32_t> entries);

  // Adds a program header and returns its index in the table.
  std::size_t add_segment(SegmentSpec spec);

  // Override hooks: the value replaces the field in the finished file.
  ElfBuilder& ident(std::size_t byte, std::uint8_t value);
  ElfBuilder& header(HeaderField field, std::uint64_t value);
  ElfBuilder& section_header(std::size_t index, SectionField field, std::uint64_t value);
  ElfBuilder& symbol(std::size_t index, SymbolField field, std::uint64_t value);
  ElfBuilder& program_header(std::size_t index, SegmentField field, std::uint64_t value);

  // Header indices of the sections the builder appends, given the sections
  // added so far (0 for the symbol and string tables when there are none).
  std::size_t symtab_index() const;
  std::size_t strtab_index() const;
  std::size_t shstrtab_index() const;

  // Where the contents of the section with header index `index` start in the
  // finished file, given what has been added so far.
  std::uint64_t contents_offset(std::size_t index) const;

  // The finished file.
  std::vector<std::byte> build() const;

 private:
  // One section in header order: a plain section, or relocations whose header
  // fields are only known once the symbol table's place is.
  struct Slot {
    SectionSpec section;
    std::optional<RelocationSpec> relocations;
  };
  struct Layout;

  bool has_symtab() const;
  std::vector<SectionSpec> final_sections() const;
  SectionSpec relocation_section(const RelocationSpec& spec) const;
  SectionSpec symtab_section() const;
  std::vector<std::byte> strtab_contents() const;
  Layout layout(const std::vector<SectionSpec>& sections) const;
  void write_file_header(std::vector<std::byte>& out, const Layout& where, std::size_t section_count) const;
  void write_segments(std::vector<std::byte>& out, const Layout& where, const std::vector<SectionSpec>& sections) const;
  void write_section_headers(std::vector<std::byte>& out, const Layout& where, const std::vector<SectionSpec>& sections,
                             const std::vector<std::uint32_t>& name_offsets) const;
  void apply_overrides(std::vector<std::byte>& out, const Layout& where) const;

  bool elf64_ = false;
  bool big_endian_ = false;
  std::uint16_t machine_ = elf::kMachineDedovozu;
  std::uint16_t file_type_ = elf::kTypeRel;
  std::vector<Slot> slots_;
  std::vector<SymbolSpec> symbols_;
  bool force_symtab_ = false;
  std::optional<std::vector<std::uint32_t>> shndx_entries_;
  std::vector<SegmentSpec> segments_;
  std::map<std::size_t, std::uint8_t> ident_overrides_;
  std::map<HeaderField, std::uint64_t> header_overrides_;
  std::map<std::pair<std::size_t, SectionField>, std::uint64_t> section_overrides_;
  std::map<std::pair<std::size_t, SymbolField>, std::uint64_t> symbol_overrides_;
  std::map<std::pair<std::size_t, SegmentField>, std::uint64_t> segment_overrides_;
};

// Compressors for building compressed contents by hand.
std::vector<std::byte> zlib_compress(std::span<const std::byte> bytes);
std::vector<std::byte> zstd_compress(std::span<const std::byte> bytes);
// The stored form of `bytes` after the compression header.
std::vector<std::byte> compress(Compression compression, std::span<const std::byte> bytes);
// The ELF32 little-endian compression header: ch_type, ch_size, ch_addralign.
std::vector<std::byte> compression_header32(std::uint32_t type, std::uint32_t size, std::uint32_t alignment);

// Bytes from a text (no terminator) and from a list of values.
std::vector<std::byte> bytes_of(std::string_view text);
std::vector<std::byte> bytes_of(std::initializer_list<unsigned> values);

}  // namespace qtest
