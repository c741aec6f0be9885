/*
 * Parses an ELF image in place into a ParsedFile and hands it to File, whose Section and Symbol
 * handles point into it. Parser::run goes through a fixed list of stages: file header, program
 * headers, section headers, section-name range, symbol tables and relocation attachment. It stops
 * at the first failure. Later stages rely on what earlier ones stored, such as is_64, the byte
 * order and the decoded section headers. Counts and indices too large for the file header are read
 * from section header 0. The File accessors then hand out handles and segments without copying
 * section bytes.
 */
#include "object_file/elf-file.h"

#include <algorithm>
#include <optional>

#include "elf-constants.h"
#include "parsed-file.h"

namespace object_file {
namespace {

using detail::ByteOrder;
using detail::ParsedFile;
using detail::SectionHeader;
using detail::SymbolEntry;
using detail::SymbolTable;
using detail::subspan;

// Every input must start with these four identification bytes.
constexpr std::byte kMagic[] = {std::byte{0x7F}, std::byte{'E'}, std::byte{'L'}, std::byte{'F'}};

struct FileHeader {
  std::uint16_t machine = 0;
  std::uint64_t phoff = 0;
  std::uint64_t shoff = 0;
  std::uint16_t phentsize = 0;
  std::uint16_t phnum = 0;
  std::uint16_t shentsize = 0;
  std::uint16_t shnum = 0;
  std::uint16_t shstrndx = 0;
};

// Every error is a fixed text, so callers and tests can compare messages exactly.
[[nodiscard]] tl::unexpected<Error> fail(const char* text) { return tl::unexpected(Error(text)); }

// Only these three section types carry relocations; any other type gives nothing.
std::optional<detail::RelocationFormat> relocation_format(std::uint32_t type) {
  switch (type) {
    case detail::kShtRel:
      return detail::RelocationFormat::kRel;
    case detail::kShtRela:
      return detail::RelocationFormat::kRela;
    case detail::kShtCrel:
      return detail::RelocationFormat::kCrel;
    default:
      return std::nullopt;
  }
}

// Runs the parse stages in order; the first failure ends parsing.
class Parser {
 public:
  // ParsedFile lives on the heap, so its address stays the same when File moves, and the pointers
  // held by Section and Symbol stay valid.
  explicit Parser(std::span<const std::byte> data) : file_(std::make_unique<ParsedFile>()) { file_->data = data; }

  [[nodiscard]] Result<std::unique_ptr<ParsedFile>> run() {
    // The order matters. The file header sets is_64 and the byte order, names and symbol tables
    // need the section headers, and attaching relocations needs the symbol table's section index.
    for (auto stage : {&Parser::read_file_header, &Parser::read_program_headers, &Parser::read_section_headers,
                       &Parser::read_section_names, &Parser::read_symbol_tables,
                       &Parser::attach_relocation_sections}) {
      auto done = (this->*stage)();
      if (!done) return tl::unexpected(std::move(done.error()));
    }
    return std::move(file_);
  }

 private:
  const detail::ClassSizes& sizes() const { return detail::sizes_of(file_->is_64); }
  const ByteOrder& order() const { return file_->order; }
  std::span<const std::byte> data() const { return file_->data; }

  // Reads a class-sized address or offset field.
  std::uint64_t word(std::span<const std::byte> bytes, std::size_t offset32, std::size_t offset64) const {
    // ELF32 stores these fields in four bytes at other offsets; they are widened to 64 bits here.
    return file_->is_64 ? order().u64(bytes, offset64) : order().u32(bytes, offset32);
  }

  Result<void> read_file_header() {
    // The class byte decides how many bytes to require before reading any field: 64 for ELF64, 52
    // otherwise. An input of four bytes or fewer takes the 52-byte case and fails the check.
    std::size_t size = data().size() > detail::kIdentClass &&
                               static_cast<std::uint8_t>(data()[detail::kIdentClass]) == detail::kClass64
                           ? detail::kSizes64.file_header
                           : detail::kSizes32.file_header;
    if (data().size() < size) return fail("Invalid ELF header size or alignment");
    auto ident = [&](std::size_t i) { return static_cast<std::uint8_t>(data()[i]); };
    std::uint8_t elf_class = ident(detail::kIdentClass);
    std::uint8_t encoding = ident(detail::kIdentData);
    // The identification bytes are checked only after the size check, so every ident read is in
    // bounds.
    if (!std::equal(std::begin(kMagic), std::end(kMagic), data().begin()) ||
        (elf_class != detail::kClass32 && elf_class != detail::kClass64) ||
        (encoding != detail::kDataLittle && encoding != detail::kDataBig) ||
        ident(detail::kIdentVersion) != detail::kCurrentVersion) {
      return fail("Unsupported ELF header");
    }
    file_->is_64 = elf_class == detail::kClass64;
    file_->order = ByteOrder(encoding == detail::kDataLittle);
    decode_file_header();
    return {};
  }

  void decode_file_header() {
    std::span<const std::byte> bytes = data();
    bool is_64 = file_->is_64;
    header_.machine = order().u16(bytes, 18);
    // e_phoff and e_shoff sit at offsets 28 and 32 in ELF32 but 32 and 40 in ELF64.
    header_.phoff = word(bytes, 28, 32);
    header_.shoff = word(bytes, 32, 40);
    header_.phentsize = order().u16(bytes, is_64 ? 54 : 42);
    header_.phnum = order().u16(bytes, is_64 ? 56 : 44);
    header_.shentsize = order().u16(bytes, is_64 ? 58 : 46);
    header_.shnum = order().u16(bytes, is_64 ? 60 : 48);
    header_.shstrndx = order().u16(bytes, is_64 ? 62 : 50);
    file_->machine = header_.machine;
  }

  // Section header 0, which holds the counts that overflow the file header.
  std::optional<SectionHeader> section_zero() const {
    // Without section headers, or with header 0 outside the input, there is no overflow record,
    // and each caller reports its own error.
    if (header_.shoff == 0) return std::nullopt;
    auto bytes = subspan(data(), header_.shoff, sizes().section_header);
    if (!bytes) return std::nullopt;
    return decode_section_header(*bytes);
  }

  // Every whole record of `entry_size` bytes in `bytes`, decoded.
  template <class Record>
  std::vector<Record> decode_all(std::span<const std::byte> bytes, std::size_t entry_size,
                                 Record (Parser::*decode)(std::span<const std::byte>) const) const {
    std::vector<Record> records;
    // The reservation is bounded by the input's byte count, not by a count read from the file.
    records.reserve(bytes.size() / entry_size);
    // Bytes short of a whole record are ignored: 50 bytes of 24-byte symbols decode 2 entries.
    for (std::size_t at = 0; bytes.size() - at >= entry_size; at += entry_size) {
      records.push_back((this->*decode)(bytes.subspan(at, entry_size)));
    }
    return records;
  }

  // Checks that `count` records of `entry_size` bytes at `offset` lie inside the data.
  std::optional<std::span<const std::byte>> table(std::uint64_t offset, std::uint64_t count,
                                                  std::size_t entry_size) const {
    // The division comes first so count * entry_size cannot overflow: a count larger than the
    // input could hold fails before the multiply.
    if (count > data().size() / entry_size) return std::nullopt;
    return subspan(data(), offset, count * entry_size);
  }

  Result<void> read_program_headers() {
    // A file without a program header table is accepted; segments stay empty.
    if (header_.phoff == 0) return {};
    std::uint64_t count = header_.phnum;
    // When e_phnum holds its escape value, section header 0's sh_info holds the real count.
    if (header_.phnum == detail::kPnXnum) {
      auto zero = section_zero();
      if (!zero) return fail("Missing ELF section headers for e_phnum overflow");
      count = zero->info;
    }
    if (count == 0) return {};
    // The entry size is checked only when at least one header is present.
    if (header_.phentsize != sizes().program_header) return fail("Invalid ELF program header entry size");
    auto bytes = table(header_.phoff, count, sizes().program_header);
    if (!bytes) return fail("Invalid ELF program header size or alignment");
    file_->segments = decode_all<Segment>(*bytes, sizes().program_header, &Parser::decode_program_header);
    return {};
  }

  Segment decode_program_header(std::span<const std::byte> bytes) const {
    Segment segment;
    segment.type = order().u32(bytes, 0);
    // ELF64 moves p_flags up beside p_type, so the two classes decode fields in a different order.
    if (file_->is_64) {
      segment.flags = order().u32(bytes, 4);
      segment.offset = order().u64(bytes, 8);
      segment.virtual_address = order().u64(bytes, 16);
      segment.physical_address = order().u64(bytes, 24);
      segment.file_size = order().u64(bytes, 32);
      segment.memory_size = order().u64(bytes, 40);
      segment.alignment = order().u64(bytes, 48);
    } else {
      segment.offset = order().u32(bytes, 4);
      segment.virtual_address = order().u32(bytes, 8);
      segment.physical_address = order().u32(bytes, 12);
      segment.file_size = order().u32(bytes, 16);
      segment.memory_size = order().u32(bytes, 20);
      segment.flags = order().u32(bytes, 24);
      segment.alignment = order().u32(bytes, 28);
    }
    return segment;
  }

  Result<void> read_section_headers() {
    if (header_.shoff == 0) return {};
    std::uint64_t count = header_.shnum;
    // An e_shnum of 0 with a table present means the count is in section header 0's sh_size; if
    // that is also 0, the file has no sections.
    if (count == 0) {
      auto zero = section_zero();
      if (!zero) return fail("Invalid ELF extended e_shnum");
      count = zero->size;
    }
    if (count == 0) return {};
    if (header_.shentsize != sizes().section_header) return fail("Invalid ELF section header entry size");
    auto bytes = table(header_.shoff, count, sizes().section_header);
    if (!bytes) return fail("Invalid ELF section header offset/size/alignment");
    file_->sections = decode_all<SectionHeader>(*bytes, sizes().section_header, &Parser::decode_section_header);
    return {};
  }

  SectionHeader decode_section_header(std::span<const std::byte> bytes) const {
    SectionHeader section;
    section.name = order().u32(bytes, 0);
    section.type = order().u32(bytes, 4);
    // Flags, address, offset, size, alignment and entry size are class-sized; name, type, link and
    // info are 32 bits in both classes.
    section.flags = word(bytes, 8, 8);
    section.address = word(bytes, 12, 16);
    section.offset = word(bytes, 16, 24);
    section.size = word(bytes, 20, 32);
    section.link = order().u32(bytes, file_->is_64 ? 40 : 24);
    section.info = order().u32(bytes, file_->is_64 ? 44 : 28);
    section.alignment = word(bytes, 32, 48);
    section.entry_size = word(bytes, 36, 56);
    return section;
  }

  Result<void> read_section_names() {
    const auto& sections = file_->sections;
    if (sections.empty()) return {};
    std::uint64_t index = header_.shstrndx;
    // An e_shstrndx of SHN_XINDEX defers to section header 0's sh_link.
    if (header_.shstrndx == detail::kShnXindex) {
      auto zero = section_zero();
      if (!zero) return fail("Missing ELF section headers for e_shstrndx overflow");
      index = zero->link;
    }
    // Index 0 is the null section, so it cannot hold names; an index past the table fails with a
    // different text.
    if (index == 0) return fail("Missing ELF e_shstrndx");
    if (index >= sections.size()) return fail("Invalid ELF e_shstrndx");
    const SectionHeader& names = sections[index];
    // The range must be sound whatever the table's type, even one without bytes.
    if (names.offset > UINT64_MAX - names.size) return fail("Invalid ELF shstrtab size");
    if (names.type == detail::kShtNobits) return {};  // no bytes, so no name can be read
    // Only the range is stored; it is not checked against the input's length at this stage.
    file_->section_names = {true, names.offset, names.offset + names.size};
    return {};
  }

  Result<void> read_symbol_tables() {
    // Only the static symbol table is kept, but a failure in either table fails the whole parse.
    auto symbols = read_symbol_table(detail::kShtSymtab);
    if (!symbols) return tl::unexpected(std::move(symbols.error()));
    file_->symbols = std::move(*symbols);
    // The dynamic symbol table must be just as sound, though nothing uses it.
    auto dynamic = read_symbol_table(detail::kShtDynsym);
    if (!dynamic) return tl::unexpected(std::move(dynamic.error()));
    return {};
  }

  std::optional<std::span<const std::byte>> contents(const SectionHeader& section) const {
    // NOBITS sections take no file bytes, so they read as empty whatever their sh_offset and
    // sh_size say.
    if (section.type == detail::kShtNobits) return std::span<const std::byte>();
    return subspan(data(), section.offset, section.size);
  }

  // The first section of `type` with its string table and extended indices.
  Result<SymbolTable> read_symbol_table(std::uint32_t type) const {
    const auto& sections = file_->sections;
    // Only the first section of the requested type is used; later ones are ignored.
    auto found = std::find_if(sections.begin(), sections.end(), [&](const SectionHeader& s) { return s.type == type; });
    SymbolTable table;
    // Without such a section an empty table is returned and parsing goes on.
    if (found == sections.end()) return table;
    table.section = static_cast<std::size_t>(found - sections.begin());
    auto bytes = contents(*found);
    if (!bytes) return fail("Invalid ELF symbol table data");
    // sh_link must name a section in the list, and that section must be a string table whose bytes
    // lie inside the input.
    if (found->link >= sections.size()) return fail("Invalid ELF section index");
    const SectionHeader& strings = sections[found->link];
    if (strings.type != detail::kShtStrtab) return fail("Invalid ELF string section type");
    auto string_bytes = contents(strings);
    if (!string_bytes) return fail("Invalid ELF string section offset or size");
    table.strings = *string_bytes;
    // Every SYMTAB_SHNDX section linked to this table is checked; when several match, the last
    // one's bytes are kept.
    for (const SectionHeader& section : sections) {
      if (section.type != detail::kShtSymtabShndx || section.link != table.section) continue;
      auto indices = contents(section);
      if (!indices) return fail("Invalid ELF symtab_shndx data");
      table.extended_indices = *indices;
    }
    // Symbols are decoded only after the string and index tables have passed their checks.
    table.entries = decode_all<SymbolEntry>(*bytes, sizes().symbol, &Parser::decode_symbol);
    return table;
  }

  SymbolEntry decode_symbol(std::span<const std::byte> bytes) const {
    SymbolEntry symbol;
    symbol.name = order().u32(bytes, 0);
    bool is_64 = file_->is_64;
    // ELF32 puts st_value and st_size before st_info, while ELF64 puts them after st_shndx, so the
    // offsets differ.
    symbol.info = order().u8(bytes, is_64 ? 4 : 12);
    symbol.other = order().u8(bytes, is_64 ? 5 : 13);
    symbol.shndx = order().u16(bytes, is_64 ? 6 : 14);
    symbol.value = word(bytes, 4, 8);
    symbol.size = word(bytes, 8, 16);
    return symbol;
  }

  // Relocation sections that use the symbol table attach to the section
  // their sh_info names. One pass checks them, from the last header to the
  // first, and counts each group; the next fills the groups in ascending
  // header order.
  Result<void> attach_relocation_sections() {
    const auto& sections = file_->sections;
    std::vector<std::size_t>& groups = file_->relocation_groups;
    // groups is a counting sort keyed by sh_info. After the prefix sum, section i's relocation
    // sections occupy slots groups[i] up to groups[i+1]. With four sections, one relocation
    // section for 1 and two for 3, the counts [0,0,1,0,2] become [0,0,1,1,3].
    groups.assign(sections.size() + 1, 0);
    // Walking from the last header to the first means the error reported comes from the
    // highest-numbered bad relocation section.
    for (auto section = sections.rbegin(); section != sections.rend(); ++section) {
      auto format = attached_format(*section);
      if (!format) return tl::unexpected(std::move(format.error()));
      // sh_info is below sections.size() here because attached_format has already rejected larger
      // values.
      if (*format) ++groups[section->info + 1];
    }
    for (std::size_t i = 1; i < groups.size(); ++i) groups[i] += groups[i - 1];
    // relocations is sized to the number of attached relocation sections, not to their entries.
    file_->relocations.resize(groups.back());
    // Each cursor starts at the first slot of its section's group. Filling in ascending header
    // order keeps each group in header order.
    std::vector<std::size_t> next(groups.begin(), groups.end() - 1);
    for (const SectionHeader& section : sections) {
      // This second call cannot fail, since the first pass returned on any error. A format is
      // returned only when the contents lie inside the input, so both dereferences hold.
      if (std::optional<detail::RelocationFormat> format = *attached_format(section)) {
        file_->relocations[next[section.info]++] = {*contents_of_relocations(section), *format};
      }
    }
    return {};
  }

  // The format of a relocation section that attaches to a section and whose
  // contents lie inside the input, or nothing for any other section.
  Result<std::optional<detail::RelocationFormat>> attached_format(const SectionHeader& section) const {
    const auto& sections = file_->sections;
    const std::optional<detail::RelocationFormat> format = relocation_format(section.type);
    // Relocation sections that use another symbol table, or whose sh_info is 0, are left
    // unattached without an error.
    if (!format || section.link != file_->symbols.section || section.info == 0) return std::nullopt;
    if (section.info >= sections.size()) return fail("Invalid ELF sh_info for relocation section");
    // A relocation section may not apply to another relocation section.
    if (relocation_format(sections[section.info].type)) {
      return fail("Unsupported ELF sh_info for relocation section");
    }
    // Contents outside the input contribute nothing.
    if (!contents_of_relocations(section)) return std::nullopt;
    return format;
  }

  // Unlike contents(), NOBITS gets no special case here: the raw offset and size must lie inside
  // the input.
  std::optional<std::span<const std::byte>> contents_of_relocations(const SectionHeader& section) const {
    return subspan(data(), section.offset, section.size);
  }

  // The raw file header fields are used only during parsing; File keeps only the machine number.
  FileHeader header_;
  std::unique_ptr<ParsedFile> file_;
};

}  // namespace

File::File(std::unique_ptr<detail::ParsedFile> parsed) : parsed_(std::move(parsed)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

Result<File> File::parse(std::span<const std::byte> data) {
  // On success the ParsedFile moves into the File; on failure nothing is kept.
  auto parsed = Parser(data).run();
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  return File(std::move(*parsed));
}

bool File::is_64() const { return parsed_->is_64; }
bool File::is_little_endian() const { return parsed_->order.little_endian(); }
std::uint16_t File::machine() const { return parsed_->machine; }

std::vector<Section> File::sections() const {
  std::vector<Section> sections;
  sections.reserve(parsed_->sections.size());
  // Handles start at index 1, so the null section is never handed out.
  for (std::size_t i = 1; i < parsed_->sections.size(); ++i) sections.push_back(Section(parsed_.get(), i));
  return sections;
}

std::size_t File::section_count() const { return parsed_->sections.size(); }

Result<Section> File::section(std::size_t index) const {
  if (index == 0 || index >= parsed_->sections.size()) return fail("Invalid ELF section index");
  return Section(parsed_.get(), index);
}

std::vector<Symbol> File::symbols() const {
  std::vector<Symbol> symbols;
  symbols.reserve(parsed_->symbols.entries.size());
  // Symbols also start at index 1, skipping the null symbol.
  for (std::size_t i = 1; i < parsed_->symbols.entries.size(); ++i) symbols.push_back(Symbol(parsed_.get(), i));
  return symbols;
}

Result<Symbol> File::symbol(std::size_t index) const {
  if (index == 0 || index >= parsed_->symbols.entries.size()) return fail("Invalid ELF symbol index");
  return Symbol(parsed_.get(), index);
}

std::size_t File::symbol_count() const { return parsed_->symbols.entries.size(); }

std::vector<Segment> File::load_segments() const {
  std::vector<Segment> loads;
  // Program headers of other types stay in segments and are only filtered out here.
  std::copy_if(parsed_->segments.begin(), parsed_->segments.end(), std::back_inserter(loads),
               [](const Segment& segment) { return segment.type == detail::kPtLoad; });
  return loads;
}

Result<std::span<const std::byte>> File::segment_data(const Segment& segment) const {
  // Only p_filesz bytes are returned; memory past them up to p_memsz has no file bytes.
  auto bytes = subspan(parsed_->data, segment.offset, segment.file_size);
  if (!bytes) return fail("Invalid ELF segment size or offset");
  return *bytes;
}

}  // namespace object_file
