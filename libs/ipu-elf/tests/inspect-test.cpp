// Inspection of kernel objects: the identification checks, the summary and
// its JSON form, objects made by the host assembler, and damaged objects.
#include "ipu_elf/inspect.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "hostile-objects.h"
#include "qtest/address-space.h"
#include "qtest/assembler.h"
#include "qtest/cpu-time.h"
#include "qtest/elf-builder.h"

namespace ipu_elf {
namespace {

using qtest::ElfBuilder;
using qtest::RelocationFormat;
using qtest::SectionField;
namespace elf = qtest::elf;

// Keeps the first size bytes of a valid object; the reject table uses it to cut an object just
// short of, or exactly at, the bytes the identification checks need.
std::vector<std::byte> first_bytes(std::vector<std::byte> bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// A reason the bytes are not a kernel object, with the kind, message and causes inspect_object
// must report; bytes is a function so each case builds its object only when the test runs.
struct RejectCase {
  const char* name;
  std::function<std::vector<std::byte>()> bytes;
  ElfError::Kind kind;
  std::string message;
  std::vector<std::string> causes;
};
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

// One message shared by every failed identification check: length, magic, class and byte order.
const std::string kNotElf32 = "link error: kernel object is not little-endian ELF32";

// By the ELF layout, the two-byte machine field ends at byte 20. So 19 bytes fail identification
// as a link error, while 20 bytes pass it and the machine check, then fail in the object reader as
// too small a header.
const RejectCase kRejectCases[] = {
    {"Empty", [] { return std::vector<std::byte>(); }, ElfError::Kind::Link, kNotElf32, {}},
    {"NineteenBytes", [] { return first_bytes(ElfBuilder().build(), 19); }, ElfError::Kind::Link, kNotElf32, {}},
    {"WrongMagic", [] { return ElfBuilder().ident(3, 'G').build(); }, ElfError::Kind::Link, kNotElf32, {}},
    {"Elf64", [] { return ElfBuilder().elf64().build(); }, ElfError::Kind::Link, kNotElf32, {}},
    {"BigEndian", [] { return ElfBuilder().big_endian().build(); }, ElfError::Kind::Link, kNotElf32, {}},
    {"OtherMachine", [] { return ElfBuilder().machine(0x3E).build(); }, ElfError::Kind::Link,
     "link error: ELF machine 0x3e is not Dedovozu", {}},
    {"MachineZero", [] { return ElfBuilder().machine(0).build(); }, ElfError::Kind::Link,
     "link error: ELF machine 0x0 is not Dedovozu", {}},
    // The machine is tested before the reader looks at the rest of the header.
    {"IdentVersionZero", [] { return ElfBuilder().ident(6, 0).build(); }, ElfError::Kind::Object,
     "object error: Unsupported ELF header", {"Unsupported ELF header"}},
    {"TwentyBytes", [] { return first_bytes(ElfBuilder().build(), 20); }, ElfError::Kind::Object,
     "object error: Invalid ELF header size or alignment", {"Invalid ELF header size or alignment"}},
    {"RelocationsOfRelocations",
     [] {
       ElfBuilder b;
       std::size_t text = b.add_text(".text", qtest::bytes_of({0, 0, 0, 0}));
       std::size_t rela = b.add_relocations({.target = text, .entries = {{0, 0, 1, 0}}});
       // A second relocation section whose target is the first relocation section, which the
       // reader refuses.
       b.add_relocations({.target = rela, .entries = {{0, 0, 1, 0}}});
       return b.build();
     },
     ElfError::Kind::Object, "object error: Unsupported ELF sh_info for relocation section",
     {"Unsupported ELF sh_info for relocation section"}},
};

class Reject : public testing::TestWithParam<RejectCase> {};

// Identification and machine failures are link errors with no causes; failures found by the object
// reader are object errors whose one cause is the reader's own text.
TEST_P(Reject, ReportsWhyTheBytesAreNoKernelObject) {
  std::vector<std::byte> bytes = GetParam().bytes();
  auto summary = inspect_object(bytes);
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().kind(), GetParam().kind);
  EXPECT_EQ(summary.error().message(), GetParam().message);
  EXPECT_EQ(summary.error().causes(), GetParam().causes);
}

INSTANTIATE_TEST_SUITE_P(All, Reject, testing::ValuesIn(kRejectCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Turns either outcome into one string so success and failure compare alike; a failure becomes its
// message with an error prefix.
std::string summary_json(const std::vector<std::byte>& bytes) {
  auto summary = inspect_object(bytes);
  if (!summary) return "error: " + summary.error().message();
  // Read back, so that the structure compares as one compact line.
  return nlohmann::ordered_json::parse(json_text::text_of(*summary).value()).dump();
}

// Even an object with nothing added has the section-name string table, listed as its only section.
TEST(Inspect, SmallestObjectHasEmptyLists) {
  EXPECT_EQ(summary_json(ElfBuilder().build()),
            R"({"architecture":"Dedovozu","sections":[".shstrtab"],"defined_symbols":[],"undefined_symbols":[],)"
            R"("relocation_types":[]})");
}

// One object with a symbol or relocation for each rule of the summary.
std::vector<std::byte> rich_object() {
  ElfBuilder b;
  std::size_t text = b.add_text(".text", std::vector<std::byte>(16));
  std::size_t data = b.add_data(".data", std::vector<std::byte>(8));
  b.add_text(".text", {});                                                  // equal names are both listed
  std::size_t hidden = b.add_data(".hidden", {});                           // name offset outside the table
  b.add_section({.name = ".rodata.\xE2\x82\xAC", .flags = elf::kShfAlloc});  // non-ASCII names are fine
  // Narrows a builder section index to the 16-bit section index field of a symbol.
  auto in = [](std::size_t section) { return static_cast<std::uint16_t>(section); };
  // Left out of the defined list, as is the section symbol on the next line.
  b.add_symbol({.name = "k.c", .binding = elf::kStbLocal, .type = elf::kSttFile, .shndx = elf::kShnAbs});
  b.add_symbol({.name = ".text", .binding = elf::kStbLocal, .type = elf::kSttSection, .shndx = in(text)});
  // Left out, although loop, local in the same section, is listed.
  b.add_symbol({.name = "$x", .binding = elf::kStbLocal, .shndx = in(text)});
  b.add_symbol({.name = "loop", .binding = elf::kStbLocal, .shndx = in(text)});
  b.add_symbol({.name = "main", .type = elf::kSttFunc, .shndx = in(text)});
  b.add_symbol({.name = "Zeta", .type = elf::kSttObject, .shndx = in(data)});
  // A second, weak main is listed as well, since duplicates are kept.
  b.add_symbol({.name = "main", .binding = elf::kStbWeak, .type = elf::kSttFunc, .shndx = in(text)});
  b.add_symbol({.name = "\xC3\xA9t\xC3\xA9", .type = elf::kSttObject, .shndx = in(data)});  // sorts after ASCII
  // Absolute, common and thread-local definitions all stay out of the defined list.
  b.add_symbol({.name = "absolute", .type = elf::kSttObject, .shndx = elf::kShnAbs});
  b.add_symbol({.name = "common", .type = elf::kSttObject, .shndx = elf::kShnCommon});
  b.add_symbol({.name = "tls", .type = elf::kSttTls, .shndx = in(data)});
  // A weak undefined reference still counts as undefined.
  b.add_symbol({.name = "weak_ref", .binding = elf::kStbWeak});
  b.add_symbol({.name = "memcpy", .type = elf::kSttFunc});
  // The same undefined name twice, once typed as a function, appears twice in the sorted list.
  b.add_symbol({.name = "memcpy"});
  // A defined symbol with no name is left out.
  b.add_symbol({.type = elf::kSttFunc, .shndx = in(text)});  // unnamed
  std::size_t unreadable = b.add_symbol({.name = "unreadable"});
  // Its name offset now lies past the string table, so this symbol is left out instead of failing
  // the whole summary.
  b.symbol(unreadable, qtest::SymbolField::kName, 0x10000);
  // The section stays in the header table but is missing from the section list, and the summary
  // still succeeds.
  b.section_header(hidden, SectionField::kName, 0x10000);
  // Entries are offset, symbol index, type and addend; this section gives type 4 twice, which is
  // listed once.
  b.add_relocations({.target = text, .entries = {{0, 5, 4, 0}, {4, 13, 4, -4}}});
  // A REL-format section, without addends, gives type 1.
  b.add_relocations({.format = RelocationFormat::kRel, .target = data, .entries = {{0, 0, 1, 0}}});
  b.add_relocations({.target = text, .entries = {{0, 5, 9, 0}}, .link = 0});     // not the symbol table
  b.add_relocations({.target = 0, .entries = {{0, 5, 10, 0}}});                  // applies to nothing
  std::size_t broken = b.add_relocations({.target = data, .entries = {{0, 5, 11, 0}}});
  b.section_header(broken, SectionField::kOffset, 0x10000);                      // cannot be read
  // A CREL-encoded section gives type 3, making [1,3,4]; types 9, 10 and 11 from the three odd
  // sections above are not counted, though those sections are still listed by name.
  b.add_relocations({.format = RelocationFormat::kCrel, .target = data, .entries = {{4, 6, 3, 0}}});
  return b.build();
}

TEST(Inspect, SummaryListsSectionsDefinitionsUndefinedSymbolsAndTypes) {
  const std::vector<std::byte> bytes = rich_object();
  // Inspecting the same bytes again gives the same summary: nothing carries
  // over from one call to the next.
  for (const char* call : {"first", "second"}) {
    SCOPED_TRACE(call);
    // Relocation section names follow format and target, so the section that applies to nothing
    // gets the bare .rela name.
    EXPECT_EQ(
        summary_json(bytes),
        R"({"architecture":"Dedovozu",)"
        R"("sections":[".text",".data",".text",".rodata.€",".rela.text",".rel.data",".rela.text",".rela",)"
        R"(".rela.data",".crel.data",".symtab",".strtab",".shstrtab"],)"
        R"("defined_symbols":["Zeta","loop","main","main","été"],)"
        R"("undefined_symbols":["memcpy","memcpy","weak_ref"],)"
        R"("relocation_types":[1,3,4]})");
  }
}

// Relocation types as a CREL stream can hold them, wider than a byte: each
// listed once, in ascending order, whichever side of 256 it lies.
struct TypeListCase {
  const char* name;
  std::vector<std::uint32_t> types;  // in stream order
  std::string want;
};
void PrintTo(const TypeListCase& c, std::ostream* os) { *os << c.name; }

// Appends the whole list until it holds at least count entries; four types cycled to 1000 give
// exactly 250 copies.
std::vector<std::uint32_t> cycled(std::initializer_list<std::uint32_t> types, std::size_t count) {
  std::vector<std::uint32_t> out;
  while (out.size() < count) out.insert(out.end(), types.begin(), types.end());
  return out;
}

// Types are listed once each and in numeric order, not stream order: 300, 299, 300 gives 299, 300.
const TypeListCase kTypeListCases[] = {
    {"RepeatedWideTypeListedOnce", {300, 299, 300}, "[299,300]"},
    {"EitherSideOfTheByte", {255, 256, 257}, "[255,256,257]"},
    {"WideTypesRepeatedManyTimes", cycled({0x10000, 256, 4, 0xFFFFFFFF}, 1000), "[4,256,65536,4294967295]"},
};

class TypeList : public testing::TestWithParam<TypeListCase> {};

TEST_P(TypeList, ListsEachTypeOnceInOrder) {
  ElfBuilder b;
  const std::size_t text = b.add_text(".text", std::vector<std::byte>(4));
  std::vector<qtest::RelocationEntry> entries;
  // Every entry has offset 0, symbol 0 and addend 0, so only the type varies.
  for (const std::uint32_t type : GetParam().types) entries.push_back({0, 0, type, 0});
  b.add_relocations({.format = RelocationFormat::kCrel, .target = text, .entries = entries});
  const std::string summary = summary_json(b.build());
  // Only the tail is compared, because the rest of the summary is the same in every case.
  EXPECT_TRUE(summary.ends_with(R"("relocation_types":)" + GetParam().want + "}")) << summary;
}

INSTANTIATE_TEST_SUITE_P(All, TypeList, testing::ValuesIn(kTypeListCases),
                         [](const auto& p) { return std::string(p.param.name); });

// About 90 KB holding five million relocations: a thousand relocation
// sections over the same 5,000 records. Inspection needs only their one type.
TEST(Inspect, OverlappingRelocationSectionsCostOnlyTheirBytes) {
  // AddressSanitizer reserves far more address space than the cap allows, so this check cannot run
  // there.
  if (!qtest::address_space_can_be_capped()) GTEST_SKIP() << "no address-space cap under AddressSanitizer";
  const std::vector<std::byte> object = qtest::sliding_relocations(1000, 5000, 0);
  // Every relocation section targets .text in REL form, so the expected list repeats .rel.text a
  // thousand times in header order.
  std::string sections = R"(".text",".data",)";
  for (int i = 0; i < 1000; ++i) sections += R"(".rel.text",)";
  const std::string want =
      R"({"architecture":"Dedovozu","sections":[)" + sections +
      R"(".symtab",".strtab",".shstrtab"],"defined_symbols":["data","main"],"undefined_symbols":[],)"
      R"("relocation_types":[4]})";
  // The child's address space may grow by at most 64 MiB, so a reader that held all five million
  // relocations at once would fail and the output would not match.
  EXPECT_EQ(qtest::run_with_address_space_headroom(hostile::kAddressSpaceHeadroom,
                                                   [&] { return summary_json(object); }),
            want);
}

// About 8 MB holding 60,000 relocation sections that each start one record
// after the last and cover 500,000 records: thirty billion relocations, of
// which 560,000 are distinct. Reading every section's records, even at a
// nanosecond each, would take far longer than the child's seconds of CPU
// time; reading each record once takes milliseconds.
TEST(Inspect, SlidingRelocationSectionsCostOnlyTheirBytes) {
  // At one nanosecond per record, thirty billion records would need about thirty seconds, six
  // times this limit.
  constexpr unsigned kCpuSeconds = 5;
  const std::vector<std::byte> object = qtest::sliding_relocations(60000, 500000, 1);
  const std::string summary = qtest::run_with_cpu_time_limit(kCpuSeconds, [&] { return summary_json(object); });
  // Every section has the same single type, so the list is [4]; a failure prints only the first
  // 200 characters because the 60,000 section names make the full text huge.
  EXPECT_TRUE(summary.ends_with(R"("relocation_types":[4]})")) << summary.substr(0, 200);
}

// Objects made by the host assembler, with the machine set to Dedovozu.
constexpr const char* kKernelSource = R"(
	.text
	.globl	kernel_main
	.type	kernel_main, @function
kernel_main:
	movl	$table, %eax
	call	helper
	movl	counter+8, %ebx
	ret
	.section .rodata
	.align 4
table:
	.long	kernel_main
	.long	external_data+4
	.data
	.globl	counter
	.type	counter, @object
counter:
	.long	0, 0, 0, 0
)";

// Assembler flags for one object format, the name prefix of its relocation sections, and the
// relocation types that format gives for kKernelSource.
struct AssembledCase {
  const char* name;
  std::vector<std::string> as_flags;
  std::string relocation_prefix;
  std::string types;
};
void PrintTo(const AssembledCase& c, std::ostream* os) { *os << c.name; }

class Assembled : public testing::TestWithParam<AssembledCase> {};

TEST_P(Assembled, SummarisesWhatTheAssemblerWrote) {
  // The test is skipped, not failed, where the assembler is missing.
  if (!qtest::find_program("as")) GTEST_SKIP() << "the GNU assembler `as` is not installed";
  std::vector<std::byte> bytes = qtest::assemble(kKernelSource, GetParam().as_flags);
  // Rewrites the machine field so the identification check accepts the host object; the next test
  // shows the same bytes rejected without this step.
  qtest::set_machine(bytes, 0xF8);
  const std::string& rel = GetParam().relocation_prefix;
  // Both formats give the same sections and symbols; counter, kernel_main and table are defined,
  // helper and external_data are used but undefined, and only the relocation prefix and types
  // differ.
  EXPECT_EQ(summary_json(bytes),
            R"({"architecture":"Dedovozu","sections":[".text",")" + rel + R"(.text",".data",".bss",".rodata",")" + rel +
                R"(.rodata",".symtab",".strtab",".shstrtab"],"defined_symbols":["counter","kernel_main","table"],)"
                R"("undefined_symbols":["external_data","helper"],"relocation_types":)" +
                GetParam().types + "}");
}

INSTANTIATE_TEST_SUITE_P(
    All, Assembled,
    testing::Values(AssembledCase{"Rel32", {"--32"}, ".rel", "[1,2]"},  // R_386_32, R_386_PC32
                    // R_X86_64_PLT32, R_X86_64_32, R_X86_64_32S
                    AssembledCase{"RelaX32", {"--x32"}, ".rela", "[4,10,11]"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Inspect, AssembledObjectOfAnotherMachineIsRejected) {
  if (!qtest::find_program("as")) GTEST_SKIP() << "the GNU assembler `as` is not installed";
  std::vector<std::byte> bytes = qtest::assemble(kKernelSource, {"--32"});
  // The machine number in the message is printed in hexadecimal without padding.
  EXPECT_EQ(summary_json(bytes), "error: link error: ELF machine 0x3 is not Dedovozu");
}

// Damaged objects: every truncation and a fixed set of byte changes at every
// position give a summary or an error, never a crash (run under the
// sanitizers too).
void inspect_damaged_copies(const std::vector<std::byte>& valid) {
  // Every strict prefix, from empty up to one byte short of the whole object.
  for (std::size_t size = 0; size < valid.size(); ++size) {
    // A span over the prefix, so no copy is made for each size.
    auto summary = inspect_object(std::span(valid).first(size));
    if (!summary) {
      // A summary is accepted as it is; an error must at least carry a message.
      EXPECT_FALSE(summary.error().message().empty());
    }
  }
  // Five values per byte: zero, one, all ones, and the two values on either side of the sign bit.
  constexpr unsigned kReplacements[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
  std::vector<std::byte> copy = valid;
  for (std::size_t at = 0; at < valid.size(); ++at) {
    for (unsigned replacement : kReplacements) {
      copy[at] = static_cast<std::byte>(replacement);
      auto summary = inspect_object(copy);
      if (!summary) {
      EXPECT_FALSE(summary.error().message().empty());
    }
    }
    // Restores the byte before moving on, so each inspected copy differs from the valid object in
    // at most one byte.
    copy[at] = valid[at];
  }
}

TEST(Robustness, DamagedBuiltObjectsGiveASummaryOrAnError) {
  ElfBuilder b;
  // Builds an object that reaches the less common readers: a symbol with an extended section index
  // and its index table, RELA and CREL relocations, one at an offset past the text, and a segment.
  std::size_t text = b.add_text(".text", std::vector<std::byte>(8));
  b.add_symbol({.name = "main", .type = elf::kSttFunc, .shndx = static_cast<std::uint16_t>(text)});
  b.add_symbol({.name = "x", .shndx = elf::kShnXindex});
  b.extended_section_indices({0, 0, 1});
  b.add_relocations({.target = text, .entries = {{0, 1, 4, -4}}});
  b.add_relocations({.format = RelocationFormat::kCrel, .target = text, .entries = {{4, 2, 9, 12}, {0x400, 0, 1, 0}}});
  b.add_segment({.virtual_address = 0x4C000, .section = text});
  inspect_damaged_copies(b.build());
  // The rich object adds unreadable names, odd relocation sections and non-ASCII names to the same
  // sweep.
  inspect_damaged_copies(rich_object());
}

TEST(Robustness, DamagedAssembledObjectsGiveASummaryOrAnError) {
  if (!qtest::find_program("as")) GTEST_SKIP() << "the GNU assembler `as` is not installed";
  // Each relocation format is damaged in turn.
  for (const char* flag : {"--32", "--x32"}) {
    std::vector<std::byte> bytes = qtest::assemble(kKernelSource, {flag});
    qtest::set_machine(bytes, 0xF8);
    inspect_damaged_copies(bytes);
  }
}

}  // namespace
}  // namespace ipu_elf
