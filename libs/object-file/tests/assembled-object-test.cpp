// Objects written by the host's binutils rather than by our builder: REL
// relocations from `as --32`, RELA from `as --x32`, and debug sections
// compressed by objcopy in each of its three forms. Damaged copies of all of
// them, and of a builder object, must parse or fail cleanly.
#include <gtest/gtest.h>

#include <string>

#include "object_file/elf-file.h"
#include "qtest/assembler.h"
#include "qtest/elf-builder.h"

namespace {

using object_file::File;

// The text refers to table, helper and counter+8, and the debug section to counter+12, so each of
// these becomes a relocation.
constexpr const char* kSource = R"(
	.text
	.globl	kernel_main
kernel_main:
	movl	$table, %eax
	call	helper
	movl	counter+8, %ebx
	ret
	.section .rodata
table:
	.long	kernel_main
	.data
	.globl	counter
counter:
	.long	0, 0, 0, 0
	.section .debug_info,"",@progbits
	.ascii	"debug information, debug information, debug information"
	.long	counter+12
)";

// This must match the .ascii string in kSource; its length, 17 × 3 + 2 × 2 = 55, is where
// counter+12 is stored.
constexpr std::string_view kDebugText = "debug information, debug information, debug information";

// Skips, instead of failing, on hosts without the GNU assembler or objcopy.
#define SKIP_WITHOUT_BINUTILS()                                                              \
  if (!qtest::find_program("as") || !qtest::find_program("objcopy")) {                       \
    GTEST_SKIP() << "the GNU assembler `as` and `objcopy` are needed to make these objects"; \
  }

// Each relocation of a section as "offset type target addend", the target by name.
std::vector<std::string> describe_relocations(const File& file, std::string_view section_name) {
  std::vector<std::string> lines;
  for (const object_file::Section& section : file.sections()) {
    // An unreadable name compares as "", so it matches only an empty section_name.
    if (section.name().value_or("") != section_name) continue;
    for (const object_file::Relocation& r : section.relocations()) {
      // The lookup and name are assumed to succeed; both are valid in these assembled objects.
      auto symbol = file.symbol(r.target.index);
      std::string target(symbol->name().value());
      // A section symbol is shown by the name of the section it refers to, not by its own name.
      if (symbol->kind() == object_file::SymbolKind::kSection) {
        target = "section " + std::string(file.section(*symbol->section_index())->name().value());
      }
      // elf_type is dereferenced without a check, since these relocations come from parsed
      // entries.
      lines.push_back(std::to_string(r.offset) + " " + std::to_string(*r.elf_type) + " " + target + " " +
                      std::to_string(r.addend));
    }
  }
  return lines;
}

struct RelocationCase {
  const char* name;
  std::string flag;
  std::vector<std::string> text;
};
// gtest uses this to print a case by its name.
void PrintTo(const RelocationCase& c, std::ostream* os) { *os << c.name; }

class AssembledRelocations : public testing::TestWithParam<RelocationCase> {};

TEST_P(AssembledRelocations, CarryTheAssemblersTargetsTypesAndAddends) {
  SKIP_WITHOUT_BINUTILS();
  // The flag picks 32-bit (REL) or x32 (RELA) output from the same source.
  std::vector<std::byte> bytes = qtest::assemble(kSource, {GetParam().flag});
  auto file = File::parse(bytes);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(describe_relocations(*file, ".text"), GetParam().text);
}

// In the x32 case the third relocation sits at 13 instead of 12, because that encoding of the
// absolute load is one byte longer. RELA entries also carry the addends that REL leaves in the
// bytes.
INSTANTIATE_TEST_SUITE_P(
    All, AssembledRelocations,
    testing::Values(
        // REL: the addend 8 of counter+8 sits in the instruction bytes and is never read.
        RelocationCase{"Rel", "--32", {"1 1 section .rodata 0", "6 2 helper 0", "12 1 counter 0"}},
        RelocationCase{"Rela", "--x32", {"1 10 section .rodata 0", "6 4 helper -4", "13 11 counter 8"}}),
    [](const auto& p) { return std::string(p.param.name); });

// flags is the expected SHF_COMPRESSED bit. It is 0 for the GNU form, which marks compression by
// name and in-data header instead.
struct CompressionCase {
  const char* name;
  std::string mode;
  std::string section;
  std::uint64_t flags;
};
void PrintTo(const CompressionCase& c, std::ostream* os) { *os << c.name; }

class ObjcopyCompression : public testing::TestWithParam<CompressionCase> {};

TEST_P(ObjcopyCompression, InflatesToTheAssembledBytes) {
  SKIP_WITHOUT_BINUTILS();
  // The third argument is passed to objcopy to compress the debug sections in the given mode.
  std::vector<std::byte> bytes = qtest::assemble(kSource, {"--32"}, {"--compress-debug-sections=" + GetParam().mode});
  auto file = File::parse(bytes);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  std::vector<std::byte> want = qtest::bytes_of(kDebugText);
  want.resize(want.size() + 4);  // REL keeps the addend 12 of counter+12 in the bytes
  // The 32-bit word is little-endian, so the 12 goes in the first of the four appended bytes.
  want[want.size() - 4] = std::byte{12};
  bool found = false;
  for (const object_file::Section& section : file->sections()) {
    if (section.name().value_or("") != GetParam().section) continue;
    found = true;
    EXPECT_EQ(section.flags() & qtest::elf::kShfCompressed, GetParam().flags);
    EXPECT_LT(section.size(), want.size());  // the stored, compressed size
    auto data = section.inflated_data();
    ASSERT_TRUE(data.has_value()) << data.error().message();
    EXPECT_EQ(std::vector<std::byte>(data->bytes().begin(), data->bytes().end()), want);
    // Offset 55 is the length of kDebugText, where the .long counter+12 follows the text.
    EXPECT_EQ(describe_relocations(*file, GetParam().section), std::vector<std::string>{"55 1 counter 0"});
  }
  EXPECT_TRUE(found) << "no section " << GetParam().section;
}

INSTANTIATE_TEST_SUITE_P(
    All, ObjcopyCompression,
    testing::Values(CompressionCase{"Zlib", "zlib", ".debug_info", qtest::elf::kShfCompressed},
                    CompressionCase{"Zstd", "zstd", ".debug_info", qtest::elf::kShfCompressed},
                    CompressionCase{"ZlibGnu", "zlib-gnu", ".zdebug_info", 0}),
    [](const auto& p) { return std::string(p.param.name); });

// Reads everything the reader offers; a damaged file may fail anywhere, but cleanly.
void read_everything(std::span<const std::byte> bytes) {
  auto file = File::parse(bytes);
  if (!file) {
    // A failed parse must still give a non-empty message.
    EXPECT_FALSE(file.error().message().empty());
    return;
  }
  for (const object_file::Section& section : file->sections()) {
    (void)section.name();  // each accessor only has to return; failures are fine here
    (void)section.kind();
    (void)section.inflated_data();
    // Relocation targets are looked up so that bad symbol indices are exercised too.
    for (const object_file::Relocation& relocation : section.relocations()) (void)file->symbol(relocation.target.index);
  }
  for (const object_file::Symbol& symbol : file->symbols()) {
    (void)symbol.name();
    (void)symbol.section();
    (void)symbol.is_definition();
  }
  // Segment bytes are only bounds-checked when read, so they are read here as well.
  for (const object_file::Segment& segment : file->load_segments()) (void)file->segment_data(segment);
}

// Tries every prefix of the file, then every byte replaced in turn by each of five values. A
// 1000-byte file gives 1000 truncated parses and 5000 altered ones.
void read_damaged_copies(const std::vector<std::byte>& valid) {
  for (std::size_t size = 0; size < valid.size(); ++size) read_everything(std::span(valid).first(size));
  constexpr unsigned kReplacements[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
  std::vector<std::byte> copy = valid;
  for (std::size_t at = 0; at < valid.size(); ++at) {
    for (unsigned replacement : kReplacements) {
      copy[at] = static_cast<std::byte>(replacement);
      read_everything(copy);
    }
    // The byte is restored so that each altered copy differs from the valid file in one byte only.
    copy[at] = valid[at];
  }
}

TEST(Robustness, DamagedBuiltObjectsParseOrFailCleanly) {
  qtest::ElfBuilder b;
  std::size_t text = b.add_text(".text", std::vector<std::byte>(8));
  std::vector<std::byte> plain = qtest::bytes_of("some debug bytes, some debug bytes");
  b.add_compressed_section({.name = ".debug_a", .contents = plain}, qtest::Compression::kZlib);
  b.add_compressed_section({.name = ".debug_b", .contents = plain}, qtest::Compression::kZstd);
  b.add_gnu_compressed_section({.name = ".zdebug_c", .contents = plain});
  b.add_symbol({.name = "main", .type = qtest::elf::kSttFunc, .shndx = static_cast<std::uint16_t>(text)});
  b.add_symbol({.name = "x", .shndx = qtest::elf::kShnXindex});
  // One word per symbol (null, main, x): only x, which uses SHN_XINDEX, gets a real section,
  // section 1.
  b.extended_section_indices({0, 0, 1});
  b.add_relocations({.target = text, .entries = {{0, 1, 4, -4}}});
  // A CREL table is added next to the plain one, so damage reaches both relocation formats.
  b.add_relocations({.format = qtest::RelocationFormat::kCrel, .target = text, .entries = {{4, 2, 9, 12}}});
  b.add_segment({.virtual_address = 0x4C000, .section = text});
  read_damaged_copies(b.build());
}

TEST(Robustness, DamagedAssembledObjectsParseOrFailCleanly) {
  SKIP_WITHOUT_BINUTILS();
  // Each of objcopy's three compression forms, then an x32 object for RELA relocations.
  for (const char* mode : {"zlib", "zstd", "zlib-gnu"}) {
    read_damaged_copies(qtest::assemble(kSource, {"--32"}, {std::string("--compress-debug-sections=") + mode}));
  }
  read_damaged_copies(qtest::assemble(kSource, {"--x32"}));
}

}  // namespace
