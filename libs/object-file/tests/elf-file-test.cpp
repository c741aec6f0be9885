// Parsing whole files: the stages' failure texts, the extended counts, the
// other classes and byte orders, and the load segments.
#include "object_file/elf-file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qtest/elf-builder.h"

namespace {

using object_file::File;
using qtest::ElfBuilder;
using qtest::HeaderField;
using qtest::SectionField;
namespace elf = qtest::elf;

// Takes its own copy, so the cut never reaches the caller's bytes.
std::vector<std::byte> truncated(std::vector<std::byte> bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// An object with a text section, a symbol and relocations: enough for every stage to have work.
ElfBuilder full_object() {
  // A symbol table, a string table and relocations give the later parse stages something to check.
  ElfBuilder b;
  std::size_t text = b.add_text(".text", qtest::bytes_of({0, 0, 0, 0, 0, 0, 0, 0}));
  b.add_symbol({.name = "main", .type = elf::kSttFunc, .shndx = static_cast<std::uint16_t>(text)});
  b.add_relocations({.format = qtest::RelocationFormat::kRela, .target = text, .entries = {{0, 1, 4, 0}}});
  return b;
}

// bytes is a function, so each case builds its file fresh when the test runs.
struct ParseCase {
  const char* name;
  std::function<std::vector<std::byte>()> bytes;
  std::string want;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Each case breaks one rule. The cut sizes are one byte short of the 52-byte ELF32 and 64-byte
// ELF64 headers. Where two rules break at once, the expected message shows which check comes
// first.
const ParseCase kParseCases[] = {
    {"Empty", [] { return std::vector<std::byte>(); }, "Invalid ELF header size or alignment"},
    {"HeaderCutShort", [] { return truncated(ElfBuilder().build(), 51); }, "Invalid ELF header size or alignment"},
    {"Elf64HeaderCutShort", [] { return truncated(ElfBuilder().elf64().build(), 63); },
     "Invalid ELF header size or alignment"},
    {"BadMagic", [] { return ElfBuilder().ident(1, 'X').build(); }, "Unsupported ELF header"},
    {"BadClass", [] { return ElfBuilder().ident(4, 3).build(); }, "Unsupported ELF header"},
    {"BadByteOrder", [] { return ElfBuilder().ident(5, 0).build(); }, "Unsupported ELF header"},
    {"BadIdentVersion", [] { return ElfBuilder().ident(6, 0).build(); }, "Unsupported ELF header"},
    {"PhnumOverflowWithoutSectionHeaders",
     [] { return ElfBuilder().header(HeaderField::kPhoff, 52).header(HeaderField::kPhnum, 0xFFFF)
                     .header(HeaderField::kShoff, 0).build(); },
     "Missing ELF section headers for e_phnum overflow"},
    {"ProgramHeaderEntrySize",
     [] {
       ElfBuilder b;
       b.add_segment({.contents = qtest::bytes_of({1})});
       // 31 does not match the program header entry size, although the table itself is in range.
       return b.header(HeaderField::kPhentsize, 31).build();
     },
     "Invalid ELF program header entry size"},
    {"ProgramHeadersPastEnd",
     [] {
       ElfBuilder b;
       b.add_segment({.contents = qtest::bytes_of({1})});
       // The offset puts the program header table far past the end of the data.
       return b.header(HeaderField::kPhoff, 0xFFFFFF00).build();
     },
     "Invalid ELF program header size or alignment"},
    {"ExtendedShnumWithoutHeaderZero",
     [] { return ElfBuilder().header(HeaderField::kShnum, 0).header(HeaderField::kShoff, 0x7FFFFFF0).build(); },
     "Invalid ELF extended e_shnum"},
    {"SectionHeaderEntrySize", [] { return ElfBuilder().header(HeaderField::kShentsize, 41).build(); },
     "Invalid ELF section header entry size"},
    {"SectionHeadersPastEnd", [] { return ElfBuilder().header(HeaderField::kShnum, 200).build(); },
     "Invalid ELF section header offset/size/alignment"},
    {"SectionHeaderEntrySizeBeforeTableBounds",
     [] { return ElfBuilder().header(HeaderField::kShentsize, 41).header(HeaderField::kShnum, 200).build(); },
     "Invalid ELF section header entry size"},
    {"ExtendedShnumPastEnd",
     [] { return ElfBuilder().header(HeaderField::kShnum, 0).section_header(0, SectionField::kSize, 0xFFFFFFFF)
                     .build(); },
     "Invalid ELF section header offset/size/alignment"},
    {"ShstrndxZero", [] { return ElfBuilder().header(HeaderField::kShstrndx, 0).build(); }, "Missing ELF e_shstrndx"},
    {"ShstrndxPastTable", [] { return ElfBuilder().header(HeaderField::kShstrndx, 2).build(); },
     "Invalid ELF e_shstrndx"},
    {"ExtendedShstrndxZero", [] { return ElfBuilder().header(HeaderField::kShstrndx, 0xFFFF).build(); },
     "Missing ELF e_shstrndx"},
    {"ShstrtabEndOverflows",
     [] {
       ElfBuilder b;
       b.elf64();
       // ELF64 lets the offset sit near 2^64, so 0xFFFFFFFFFFFFFFF0 + 0x20 wraps around to 0x10
       // and has to be caught as overflow.
       return b.section_header(1, SectionField::kOffset, 0xFFFFFFFFFFFFFFF0u).section_header(1, SectionField::kSize, 0x20)
           .build();
     },
     "Invalid ELF shstrtab size"},
    {"NobitsShstrtabEndOverflows",
     [] {
       ElfBuilder b;
       b.elf64();
       // A NOBITS name table is still bounds-checked: here 0xFFFFFFFFFFFFFFF0 + 0x100 wraps.
       return b.section_header(1, SectionField::kType, elf::kShtNobits)
           .section_header(1, SectionField::kOffset, 0xFFFFFFFFFFFFFFF0u)
           .section_header(1, SectionField::kSize, 0x100)
           .build();
     },
     "Invalid ELF shstrtab size"},
    {"SymbolTablePastEnd",
     [] {
       ElfBuilder b = full_object();
       // A size of 0x100000 runs the symbol table far past the file data.
       return b.section_header(b.symtab_index(), SectionField::kSize, 0x100000).build();
     },
     "Invalid ELF symbol table data"},
    {"SymbolTableLinkPastTable",
     [] {
       ElfBuilder b = full_object();
       // sh_link 99 names a section beyond the header table.
       return b.section_header(b.symtab_index(), SectionField::kLink, 99).build();
     },
     "Invalid ELF section index"},
    {"SymbolTableLinkNotStrtab",
     [] {
       ElfBuilder b = full_object();
       // sh_link 1 names a section that exists but is not a string table.
       return b.section_header(b.symtab_index(), SectionField::kLink, 1).build();
     },
     "Invalid ELF string section type"},
    {"StringTablePastEnd",
     [] {
       ElfBuilder b = full_object();
       // The string table is moved to an offset past the end of the data.
       return b.section_header(b.strtab_index(), SectionField::kOffset, 0x100000).build();
     },
     "Invalid ELF string section offset or size"},
    {"ExtendedIndicesPastEnd",
     [] {
       ElfBuilder b = full_object();
       b.extended_section_indices({0, 1});
       // The test takes the extended-index section to be the one right after the string table.
       return b.section_header(b.strtab_index() + 1, SectionField::kSize, 0x100000).build();
     },
     "Invalid ELF symtab_shndx data"},
    {"DynamicSymbolTableLinkPastTable",
     [] {
       ElfBuilder b;
       // A dynamic symbol table's link is checked like the static one's and fails with the same
       // message.
       b.add_section({.name = ".dynsym", .type = elf::kShtDynsym, .contents = std::vector<std::byte>(16), .link = 99});
       return b.build();
     },
     "Invalid ELF section index"},
    {"RelocationInfoPastTable",
     [] {
       ElfBuilder b = full_object();
       // The test takes section 2 to be full_object's relocation section; sh_info 99 names no
       // section.
       return b.section_header(2, SectionField::kInfo, 99).build();
     },
     "Invalid ELF sh_info for relocation section"},
    {"RelocationsOfRelocations",
     [] {
       ElfBuilder b = full_object();
       // This relocation section targets section 2, which is itself a relocation section.
       b.add_relocations({.format = qtest::RelocationFormat::kRel, .target = 2, .entries = {{0, 1, 1, 0}}});
       return b.build();
     },
     "Unsupported ELF sh_info for relocation section"},
    // Relocation sections are checked from the last header to the first.
    {"LastBrokenRelocationSectionIsReported",
     [] {
       ElfBuilder b = full_object();
       b.add_relocations({.format = qtest::RelocationFormat::kRel, .target = 2, .entries = {{0, 1, 1, 0}}});
       // Section 2's own bad sh_info would give a different message, so this shows that the later
       // section is checked first.
       return b.section_header(2, SectionField::kInfo, 99).build();
     },
     "Unsupported ELF sh_info for relocation section"},
};

class ParseFailure : public testing::TestWithParam<ParseCase> {};

// Each case must fail with exactly the expected message.
TEST_P(ParseFailure, StopsAtTheFirstBrokenRule) {
  std::vector<std::byte> bytes = GetParam().bytes();
  auto file = File::parse(bytes);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(All, ParseFailure, testing::ValuesIn(kParseCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ElfFile, SmallestObjectParses) {
  std::vector<std::byte> bytes = ElfBuilder().build();
  auto file = File::parse(bytes);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_FALSE(file->is_64());
  EXPECT_TRUE(file->is_little_endian());
  EXPECT_EQ(file->machine(), 0xF8);
  ASSERT_EQ(file->sections().size(), 1u);  // the name table; the null section is not visited
  // Visited sections keep their header index, so the first one is 1, not 0.
  EXPECT_EQ(file->sections()[0].index(), 1u);
  EXPECT_TRUE(file->symbols().empty());
  EXPECT_TRUE(file->load_segments().empty());
}

TEST(ElfFile, FileWithoutSectionHeadersHasNothing) {
  // A zero e_shoff means there are no section headers: parsing succeeds, but every section lookup
  // fails.
  std::vector<std::byte> bytes = ElfBuilder().header(HeaderField::kShoff, 0).build();
  auto file = File::parse(bytes);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_TRUE(file->sections().empty());
  EXPECT_EQ(file->section(1).error().message(), "Invalid ELF section index");
}

// When e_shnum is 0, e_shstrndx is 0xFFFF or e_phnum is 0xFFFF, the real value is read from
// section header 0's size, link or info. Here that gives 3 sections, name table 2 and 1 segment.
TEST(ElfFile, CountsThatOverflowTheHeaderComeFromSectionHeaderZero) {
  ElfBuilder b;
  b.add_text(".text", qtest::bytes_of({1, 2}));
  b.add_segment({.virtual_address = 0x1000, .contents = qtest::bytes_of({7})});
  // Sections: null, .text, .shstrtab.
  std::vector<std::byte> bytes = b.header(HeaderField::kShnum, 0)
                                     .section_header(0, SectionField::kSize, 3)
                                     .header(HeaderField::kShstrndx, 0xFFFF)
                                     .section_header(0, SectionField::kLink, 2)
                                     .header(HeaderField::kPhnum, 0xFFFF)
                                     .section_header(0, SectionField::kInfo, 1)
                                     .build();
  auto file = File::parse(bytes);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  // Three sections are declared, but the null one is not visited, leaving two.
  ASSERT_EQ(file->sections().size(), 2u);
  EXPECT_EQ(file->sections()[0].name().value(), ".text");
  ASSERT_EQ(file->load_segments().size(), 1u);
  EXPECT_EQ(file->load_segments()[0].virtual_address, 0x1000u);
}

TEST(ElfFile, SectionAndSymbolLookupRejectIndexZeroAndPastTheTable) {
  std::vector<std::byte> bytes = full_object().build();
  auto file = File::parse(bytes);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  // Adding one for the null section makes section_count one past the last valid index.
  std::size_t section_count = file->sections().size() + 1;
  for (std::size_t index : {std::size_t{0}, section_count}) {
    EXPECT_EQ(file->section(index).error().message(), "Invalid ELF section index") << index;
  }
  EXPECT_TRUE(file->section(section_count - 1).has_value());
  // Symbol 0 is the null symbol and 2 is past the single real one.
  for (std::size_t index : {0, 2}) {
    EXPECT_EQ(file->symbol(index).error().message(), "Invalid ELF symbol index") << index;
  }
  EXPECT_EQ(file->symbol(1)->name().value(), "main");
}

// The same object in every class and byte order reads the same.
struct EncodingCase {
  const char* name;
  bool elf64;
  bool big_endian;
};
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class Encoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(Encoding, ReadsSectionsSymbolsRelocationsAndCompressedContents) {
  ElfBuilder b;
  if (GetParam().elf64) b.elf64();
  if (GetParam().big_endian) b.big_endian();
  // The alignment of 16 is checked through alignment() below.
  std::size_t text = b.add_text(".text", qtest::bytes_of({1, 2, 3, 4}), 16);
  b.add_compressed_section({.name = ".debug_str", .contents = qtest::bytes_of("abcabcabc")}, qtest::Compression::kZlib);
  b.add_symbol({.name = "start", .value = 0x10, .binding = elf::kStbLocal, .type = elf::kSttFunc,
                .shndx = static_cast<std::uint16_t>(text)});
  b.add_symbol({.name = "other", .binding = elf::kStbWeak});
  b.add_relocations({.format = qtest::RelocationFormat::kRela, .target = text,
                     .entries = {{0x2, 2, 9, -8}, {0x40000000, 0, 17, 0x7FFFFFFF}}});
  // Type 255 is the largest that fits the 8-bit type in an ELF32 r_info, and a REL entry's addend
  // reads as 0.
  b.add_relocations({.format = qtest::RelocationFormat::kRel, .target = text, .entries = {{0x3, 1, 255, 0}}});
  b.add_segment({.virtual_address = 0x4C000, .memory_size = 8, .section = text});
  std::vector<std::byte> bytes = b.build();

  auto file = File::parse(bytes);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->is_64(), GetParam().elf64);
  EXPECT_EQ(file->is_little_endian(), !GetParam().big_endian);
  EXPECT_EQ(file->machine(), 0xF8);

  auto section = file->section(text);
  EXPECT_EQ(section->name().value(), ".text");
  EXPECT_EQ(section->alignment(), 16u);
  EXPECT_EQ(section->size(), 4u);
  using object_file::RelocationTarget;
  // A Relocation lists its addend before its ELF type. The RELA table's entries come before the
  // REL table's.
  std::vector<object_file::Relocation> want = {
      {0x2, {RelocationTarget::Kind::kSymbol, 2}, -8, 9},
      {0x40000000, {RelocationTarget::Kind::kAbsolute, 0}, 0x7FFFFFFF, 17},
      {0x3, {RelocationTarget::Kind::kSymbol, 1}, 0, 255},
  };
  EXPECT_EQ(section->relocations(), want);

  // Index 2 is taken to be the compressed section added right after .text.
  auto inflated = file->section(2)->inflated_data();
  ASSERT_TRUE(inflated.has_value()) << inflated.error().message();
  EXPECT_EQ(std::vector<std::byte>(inflated->bytes().begin(), inflated->bytes().end()), qtest::bytes_of("abcabcabc"));

  // The counts include the null section and the null symbol.
  EXPECT_EQ(file->section_count(), file->sections().size() + 1);
  // Three symbols: null, start and other; symbols() leaves out the null one.
  EXPECT_EQ(file->symbol_count(), 3u);
  auto symbols = file->symbols();
  ASSERT_EQ(symbols.size(), 2u);
  EXPECT_EQ(symbols[0].name().value(), "start");
  EXPECT_EQ(symbols[0].address(), 0x10u);
  EXPECT_EQ(symbols[0].section_index(), text);
  EXPECT_TRUE(symbols[0].is_local());
  EXPECT_TRUE(symbols[1].is_weak());

  auto segments = file->load_segments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].virtual_address, 0x4C000u);
  EXPECT_EQ(segments[0].memory_size, 8u);
  // file_size comes from .text's four bytes, while memory_size keeps the declared 8.
  EXPECT_EQ(segments[0].file_size, 4u);
  auto segment_bytes = file->segment_data(segments[0]);
  ASSERT_TRUE(segment_bytes.has_value());
  EXPECT_EQ(std::vector<std::byte>(segment_bytes->begin(), segment_bytes->end()), qtest::bytes_of({1, 2, 3, 4}));
}

INSTANTIATE_TEST_SUITE_P(All, Encoding,
                         testing::Values(EncodingCase{"Elf32Little", false, false}, EncodingCase{"Elf32Big", false, true},
                                         EncodingCase{"Elf64Little", true, false}, EncodingCase{"Elf64Big", true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(LoadSegments, AreTheLoadProgramHeadersInTableOrderWithTheirFileBytes) {
  ElfBuilder b;
  // Type 6 is not a load segment, so load_segments skips it and keeps table order for the rest.
  b.add_segment({.type = 6, .virtual_address = 0x100, .contents = qtest::bytes_of({9})});  // PT_PHDR: not a load
  b.add_segment({.flags = elf::kPfR | elf::kPfW, .virtual_address = 0x4C000, .physical_address = 0x8000,
                 .memory_size = 0x20, .alignment = 8, .contents = qtest::bytes_of({1, 2, 3})});
  b.add_segment({.virtual_address = 0x4C100, .contents = qtest::bytes_of({4})});
  std::vector<std::byte> bytes = b.build();
  auto file = File::parse(bytes);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto segments = file->load_segments();
  ASSERT_EQ(segments.size(), 2u);
  const object_file::Segment& first = segments[0];
  EXPECT_EQ(first.type, elf::kPtLoad);
  EXPECT_EQ(first.flags, elf::kPfR | elf::kPfW);
  EXPECT_EQ(first.virtual_address, 0x4C000u);
  EXPECT_EQ(first.physical_address, 0x8000u);
  EXPECT_EQ(first.file_size, 3u);
  EXPECT_EQ(first.memory_size, 0x20u);
  EXPECT_EQ(first.alignment, 8u);
  EXPECT_EQ(std::vector<std::byte>(file->segment_data(first)->begin(), file->segment_data(first)->end()),
            qtest::bytes_of({1, 2, 3}));
  EXPECT_EQ(segments[1].virtual_address, 0x4C100u);
}

TEST(LoadSegments, FileBytesOutsideTheDataFailToRead) {
  ElfBuilder b;
  b.add_segment({.contents = qtest::bytes_of({1, 2, 3})});
  // A file size of 0x10000 runs past the data. Parsing still succeeds, because only segment_data
  // checks these bounds.
  std::vector<std::byte> bytes = b.program_header(0, qtest::SegmentField::kFilesz, 0x10000).build();
  auto file = File::parse(bytes);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto data = file->segment_data(file->load_segments().at(0));
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().message(), "Invalid ELF segment size or offset");
}

// Handles taken before the move must still read names afterwards, so the parsed data they point at
// has to stay in place when the File moves.
TEST(ElfFile, HandlesOutliveAMoveOfTheirFile) {
  std::vector<std::byte> bytes = full_object().build();
  auto parsed = File::parse(bytes);
  ASSERT_TRUE(parsed.has_value());
  auto symbols = parsed->symbols();
  File moved = std::move(*parsed);
  EXPECT_EQ(symbols.at(0).name().value(), "main");
}

}  // namespace
