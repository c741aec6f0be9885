// A general ELF object-file reader (ELF32 and ELF64, either byte order): the
// sections with their kinds and relocations, the symbol table, inflated
// section contents and the load segments. It parses in place and copies no
// section contents except when it inflates a compressed section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "object_file/error.h"

namespace object_file {

namespace detail {
struct ParsedFile;
class RelocationStream;
}

// What a section holds, from its sh_type and sh_flags.
enum class SectionKind {
  kText,                           // PROGBITS, ALLOC + EXECINSTR
  kThreadLocalData,                // PROGBITS, ALLOC + TLS
  kData,                           // PROGBITS, ALLOC + WRITE
  kReadOnlyStrings,                // PROGBITS, ALLOC + STRINGS
  kReadOnlyData,                   // PROGBITS, ALLOC only
  kOtherStrings,                   // PROGBITS, STRINGS without ALLOC
  kOther,                          // PROGBITS, neither ALLOC nor STRINGS
  kUninitializedThreadLocalData,   // NOBITS + TLS
  kUninitializedData,              // NOBITS
  kNote,                           // NOTE
  kMetadata,                       // symbol, string, relocation, group, ... tables
  kElf,                            // any other sh_type; Section::type() holds it
};

// What a symbol names, from the low four bits of st_info.
enum class SymbolKind {
  kUnknown,      // NOTYPE and every type without a kind of its own
  kData,         // OBJECT, COMMON
  kText,         // FUNC, GNU_IFUNC
  kSection,      // SECTION
  kFile,         // FILE
  kThreadLocal,  // TLS
};

// Where a symbol lives, from st_shndx (and the extended index table).
struct SymbolSection {
  enum class Kind {
    kNone,       // an absolute FILE symbol, or a zero extended index
    kUnknown,    // a reserved index, or an extended index without an entry
    kUndefined,  // SHN_UNDEF
    kAbsolute,   // SHN_ABS
    kCommon,     // SHN_COMMON
    kSection,    // a regular section header index, in `index`
  };
  Kind kind = Kind::kNone;
  std::size_t index = 0;  // only meaningful for kSection

  friend bool operator==(const SymbolSection&, const SymbolSection&) = default;
};

// What a relocation refers to. The ELF reader produces symbol and absolute
// targets only (symbol index 0 is absolute); section targets exist for
// formats that relocate against a section directly.
struct RelocationTarget {
  enum class Kind { kSymbol, kSection, kAbsolute };
  Kind kind = Kind::kAbsolute;
  std::size_t index = 0;  // symbol table index for kSymbol, section header index for kSection

  friend bool operator==(const RelocationTarget&, const RelocationTarget&) = default;
};

struct Relocation {
  std::uint64_t offset = 0;  // r_offset
  RelocationTarget target;
  // r_addend sign-extended for entries stored with an addend, 0 for entries
  // stored without one (an addend kept in the relocated bytes is never read).
  std::int64_t addend = 0;
  // The raw r_type. Every ELF relocation carries one.
  std::optional<std::uint32_t> elf_type;

  friend bool operator==(const Relocation&, const Relocation&) = default;
};

// One program header. Load segments (PT_LOAD) are what a boot image is made of.
struct Segment {
  std::uint32_t type = 0;              // p_type
  std::uint32_t flags = 0;             // p_flags
  std::uint64_t offset = 0;            // p_offset: file bytes start here
  std::uint64_t virtual_address = 0;   // p_vaddr
  std::uint64_t physical_address = 0;  // p_paddr
  std::uint64_t file_size = 0;         // p_filesz: bytes taken from the file
  std::uint64_t memory_size = 0;       // p_memsz: bytes occupied in memory
  std::uint64_t alignment = 0;         // p_align

  friend bool operator==(const Segment&, const Segment&) = default;
};

// The bytes of a section as the reader delivers them: borrowed from the input
// when stored as is, owned when the section was inflated.
class SectionData {
 public:
  static SectionData borrowed(std::span<const std::byte> bytes);
  static SectionData owned(std::unique_ptr<std::byte[]> bytes, std::size_t size);

  std::span<const std::byte> bytes() const { return owned_ ? std::span<const std::byte>(owned_.get(), size_) : borrowed_; }
  bool is_owned() const { return owned_ != nullptr; }

 private:
  SectionData() = default;

  std::span<const std::byte> borrowed_;
  std::unique_ptr<std::byte[]> owned_;
  std::size_t size_ = 0;
};

// Reads relocations in batches, in the order of Section::relocations(). It
// decodes into the caller's buffer and collects nothing, so a file whose
// relocation sections all cover the same bytes costs no more memory to read
// than any other. It has the lifetime of its File.
class RelocationReader {
 public:
  RelocationReader(RelocationReader&&) noexcept;
  RelocationReader& operator=(RelocationReader&&) noexcept;
  ~RelocationReader();

  // Decodes the next relocations into `out`, as many as fit; 0 once every
  // relocation has been read.
  std::size_t read(std::span<Relocation> out);

  // Calls `visit` with each relocation still to read, in order, until it
  // returns false. Returns whether every relocation was visited.
  template <class Visit>
  bool for_each(Visit&& visit) {
    Relocation batch[kBatch];
    while (const std::size_t count = read(batch)) {
      for (std::size_t i = 0; i < count; ++i) {
        if (!visit(static_cast<const Relocation&>(batch[i]))) return false;
      }
    }
    return true;
  }

 private:
  friend class Section;
  friend class File;
  explicit RelocationReader(std::unique_ptr<detail::RelocationStream> stream);

  // Entries decoded per call of read() in for_each: enough that choosing
  // the decoder costs nothing per entry, few enough to stay in cache.
  static constexpr std::size_t kBatch = 128;

  std::unique_ptr<detail::RelocationStream> stream_;  // null when there is nothing to read
};

// A section of a parsed file. A cheap handle: it stays valid as long as the
// File it came from (moving the File does not invalidate it).
class Section {
 public:
  std::size_t index() const { return index_; }
  // The zero-terminated text at sh_name in the section name table.
  [[nodiscard]] Result<std::string_view> name() const;
  SectionKind kind() const;
  std::uint32_t type() const;   // sh_type
  std::uint64_t flags() const;  // sh_flags
  // sh_size as stored: for a compressed section, the compressed size.
  std::uint64_t size() const;
  // sh_addralign as stored, 0 included.
  std::uint64_t alignment() const;
  // The stored bytes (empty for NOBITS), without inflating.
  [[nodiscard]] Result<std::span<const std::byte>> data() const;
  // The bytes, inflated when the section is stored compressed (SHF_COMPRESSED
  // or a GNU ".zdebug_" section).
  [[nodiscard]] Result<SectionData> inflated_data() const;
  // The same bytes when they are exactly `size` long, and nothing when they
  // are of another length. It fails exactly as inflated_data() does, but a
  // compressed section that records another size is only checked, through a
  // small scratch buffer, so a recorded size far beyond the input costs no memory.
  [[nodiscard]] Result<std::optional<SectionData>> inflated_data_if_size(std::uint64_t size) const;
  // The length of inflated_data()'s bytes, without inflating: for a
  // compressed section the size its header records, which nothing checks yet.
  // Fails as inflated_data() does before it reads the compressed stream.
  [[nodiscard]] Result<std::uint64_t> inflated_size() const;
  // The relocations of every REL, RELA and CREL section attached to this one,
  // in ascending header order of those sections and entry order within each.
  // A relocation section whose contents cannot be read contributes nothing.
  std::vector<Relocation> relocations() const;
  // The same relocations, a batch at a time: for callers that need not hold
  // them all, since relocation sections may overlap and describe far more
  // entries than the file has bytes.
  RelocationReader relocation_reader() const;

 private:
  friend class File;
  Section(const detail::ParsedFile* file, std::size_t index) : file_(file), index_(index) {}

  const detail::ParsedFile* file_;
  std::size_t index_;
};

// An entry of the symbol table. A cheap handle with the lifetime of its File.
class Symbol {
 public:
  std::size_t index() const { return index_; }
  // The zero-terminated text at st_name in the symbol table's string table.
  [[nodiscard]] Result<std::string_view> name() const;
  SymbolKind kind() const;
  SymbolSection section() const;
  // The section header index, for a symbol in a regular section only.
  std::optional<std::size_t> section_index() const;
  std::uint64_t address() const;  // st_value
  std::uint8_t binding() const;   // STB_*
  std::uint8_t type() const;      // STT_*
  bool is_undefined() const;      // st_shndx is SHN_UNDEF
  // A symbol that defines what it names: st_shndx is neither SHN_UNDEF nor a
  // reserved index other than SHN_XINDEX, and it is an OBJECT or FUNC, or a
  // NOTYPE that is not local or whose name does not begin with "$" (a name
  // that cannot be read does not begin with "$").
  bool is_definition() const;
  bool is_local() const;   // STB_LOCAL
  bool is_global() const;  // any other binding, weak included
  bool is_weak() const;    // STB_WEAK

 private:
  friend class File;
  Symbol(const detail::ParsedFile* file, std::size_t index) : file_(file), index_(index) {}

  const detail::ParsedFile* file_;
  std::size_t index_;
};

class File {
 public:
  // Parses an ELF file held in `data`. The File borrows `data`: the bytes
  // must stay alive and unchanged for as long as the File and any Section,
  // Symbol or SectionData taken from it are used.
  [[nodiscard]] static Result<File> parse(std::span<const std::byte> data);

  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  ~File();

  bool is_64() const;
  bool is_little_endian() const;
  std::uint16_t machine() const;  // e_machine

  // The sections in header order from index 1; the null section is not visited.
  std::vector<Section> sections() const;
  // The number of section headers, the null section's included.
  std::size_t section_count() const;
  // Index 0 or past the table fails with "Invalid ELF section index".
  [[nodiscard]] Result<Section> section(std::size_t index) const;

  // The symbol table's entries from index 1; empty without a symbol table.
  std::vector<Symbol> symbols() const;
  // Index 0 or past the table fails with "Invalid ELF symbol index".
  [[nodiscard]] Result<Symbol> symbol(std::size_t index) const;
  // The number of symbol table entries, the null symbol's included; 0
  // without a symbol table.
  std::size_t symbol_count() const;

  // Every distinct relocation of the relocation sections attached to the
  // sections, each read once, in no particular order. A REL or RELA record is
  // one relocation however many sections cover its bytes, so REL and RELA
  // sections that overlap cost only their bytes; a CREL stream is read once
  // however many headers describe it from its first byte, whatever their
  // sizes. Unreadable sections contribute nothing, as for Section::relocations().
  RelocationReader distinct_relocations() const;

  // The PT_LOAD program headers in table order.
  std::vector<Segment> load_segments() const;
  // The p_filesz bytes at p_offset; fails with "Invalid ELF segment size or offset".
  [[nodiscard]] Result<std::span<const std::byte>> segment_data(const Segment& segment) const;

 private:
  explicit File(std::unique_ptr<detail::ParsedFile> parsed);

  std::unique_ptr<detail::ParsedFile> parsed_;
};

}  // namespace object_file
