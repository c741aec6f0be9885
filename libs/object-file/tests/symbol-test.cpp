// Symbols: kinds, where they live, the definition rule and their names.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "object_file/elf-file.h"
#include "qtest/elf-builder.h"

namespace {

using object_file::File;
using object_file::SymbolKind;
using object_file::SymbolSection;
using qtest::ElfBuilder;
using qtest::SymbolSpec;
namespace elf = qtest::elf;

// Parses an object holding one text section (index 1) and `spec` as symbol 1.
struct OneSymbol {
  // Builds the object with ElfBuilder and parses it at once. On failure it throws with the
  // parser's message, so a case fails loudly instead of running on an empty `file`. When
  // `extended` is given it becomes the extended section-index table.
  explicit OneSymbol(SymbolSpec spec, std::optional<std::vector<std::uint32_t>> extended = std::nullopt) {
    ElfBuilder b;
    b.add_text(".text", qtest::bytes_of({0, 0, 0, 0}));
    b.add_symbol(std::move(spec));
    if (extended) b.extended_section_indices(*extended);
    // Kept in the member so the parsed buffer lives exactly as long as `file`.
    bytes = b.build();
    auto parsed = File::parse(bytes);
    if (!parsed) throw std::runtime_error(parsed.error().message());
    file.emplace(std::move(*parsed));
  }
  // value() throws when there is no symbol 1, so a missing symbol fails the test instead of
  // yielding an empty result.
  object_file::Symbol symbol() const { return file->symbol(1).value(); }

  std::vector<std::byte> bytes;
  // Optional only because the File exists after parsing; once the constructor returns without
  // throwing it always holds a value.
  std::optional<File> file;
};

// One row of the kind table: `type` is the raw ELF type written into the symbol, and `want` is the
// kind the reader must derive from it.
struct KindCase {
  const char* name;
  std::uint8_t type;
  SymbolKind want;
};
// googletest calls PrintTo to show a parameter, so a failure names the row instead of dumping its
// bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class SymbolKinds : public testing::TestWithParam<KindCase> {};

TEST_P(SymbolKinds, FollowTheTypeBits) {
  // Every row places the symbol in section 1, so only the type bits vary from case to case.
  OneSymbol object({.name = "s", .type = GetParam().type, .shndx = 1});
  EXPECT_EQ(object.symbol().kind(), GetParam().want);
}

// Common data and GNU indirect functions fold into kData and kText alongside objects and
// functions; an untyped symbol and the unnamed value 13 both come out as kUnknown. The generator
// turns each row's name into the test-name suffix, so names must stay unique and identifier-safe.
INSTANTIATE_TEST_SUITE_P(All, SymbolKinds,
                         testing::Values(KindCase{"Notype", elf::kSttNotype, SymbolKind::kUnknown},
                                         KindCase{"Object", elf::kSttObject, SymbolKind::kData},
                                         KindCase{"Common", elf::kSttCommon, SymbolKind::kData},
                                         KindCase{"Func", elf::kSttFunc, SymbolKind::kText},
                                         KindCase{"GnuIfunc", elf::kSttGnuIfunc, SymbolKind::kText},
                                         KindCase{"Section", elf::kSttSection, SymbolKind::kSection},
                                         KindCase{"File", elf::kSttFile, SymbolKind::kFile},
                                         KindCase{"Tls", elf::kSttTls, SymbolKind::kThreadLocal},
                                         KindCase{"Processor", 13, SymbolKind::kUnknown}),
                         [](const auto& p) { return std::string(p.param.name); });

// One row of the placement table: the raw 16-bit index and the type written, an optional
// extended-index table, and the SymbolSection expected back.
struct SectionCase {
  const char* name;
  std::uint16_t shndx;
  std::uint8_t type;
  std::optional<std::vector<std::uint32_t>> extended;
  SymbolSection want;
};
void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.name; }

using Where = SymbolSection::Kind;

class SymbolSections : public testing::TestWithParam<SectionCase> {};

TEST_P(SymbolSections, FollowTheSectionIndex) {
  OneSymbol object({.name = "s", .type = GetParam().type, .shndx = GetParam().shndx}, GetParam().extended);
  auto symbol = object.symbol();
  EXPECT_EQ(symbol.section(), GetParam().want);
  std::optional<std::size_t> index;
  // section_index() must be set exactly when the placement is a real section, and empty for every
  // other kind whatever index the row carries.
  if (GetParam().want.kind == Where::kSection) index = GetParam().want.index;
  EXPECT_EQ(symbol.section_index(), index);
}

// A regular index is reported as is, even 0xFEFF in an object with a single section, while 0xFF00
// and values above the common marker give kUnknown. An extended index reads the table entry for
// symbol 1: {0, 0x12345} gives section 0x12345, a zero entry gives kNone, and a short or absent
// table gives kUnknown. An absolute file symbol is kNone rather than kAbsolute.
INSTANTIATE_TEST_SUITE_P(
    All, SymbolSections,
    testing::Values(SectionCase{"Undefined", elf::kShnUndef, elf::kSttFunc, std::nullopt, {Where::kUndefined, 0}},
                    SectionCase{"Absolute", elf::kShnAbs, elf::kSttObject, std::nullopt, {Where::kAbsolute, 0}},
                    SectionCase{"AbsoluteFileIsNone", elf::kShnAbs, elf::kSttFile, std::nullopt, {Where::kNone, 0}},
                    SectionCase{"Common", elf::kShnCommon, elf::kSttCommon, std::nullopt, {Where::kCommon, 0}},
                    SectionCase{"Regular", 1, elf::kSttFunc, std::nullopt, {Where::kSection, 1}},
                    SectionCase{"RegularPastTheTable", 0xFEFF, elf::kSttFunc, std::nullopt, {Where::kSection, 0xFEFF}},
                    SectionCase{"Reserved", 0xFF00, elf::kSttFunc, std::nullopt, {Where::kUnknown, 0}},
                    SectionCase{"ReservedAboveCommon", 0xFFF3, elf::kSttFunc, std::nullopt, {Where::kUnknown, 0}},
                    SectionCase{"ExtendedEntry", elf::kShnXindex, elf::kSttFunc, std::vector<std::uint32_t>{0, 0x12345},
                                {Where::kSection, 0x12345}},
                    SectionCase{"ExtendedZeroEntry", elf::kShnXindex, elf::kSttFunc, std::vector<std::uint32_t>{0, 0},
                                {Where::kNone, 0}},
                    SectionCase{"ExtendedMissingEntry", elf::kShnXindex, elf::kSttFunc, std::vector<std::uint32_t>{0},
                                {Where::kUnknown, 0}},
                    SectionCase{"ExtendedWithoutTable", elf::kShnXindex, elf::kSttFunc, std::nullopt,
                                {Where::kUnknown, 0}}),
    [](const auto& p) { return std::string(p.param.name); });

// One row of the definition rule: the full spec and the two flags expected back; no row expects
// both to be true.
struct DefinitionCase {
  const char* name;
  SymbolSpec spec;
  bool definition;
  bool undefined;
};
void PrintTo(const DefinitionCase& c, std::ostream* os) { *os << c.name; }

// In these rows a definition is a function, object or untyped symbol placed in a regular or
// extended section. An untyped local whose name starts with '$' is not one, though a weak symbol
// with such a name is. Common, section, file, TLS and indirect-function symbols are not
// definitions, nor are absolute or common placements. Only the rows without a section index are
// undefined.
const DefinitionCase kDefinitionCases[] = {
    {"GlobalFunction", {.name = "f", .type = elf::kSttFunc, .shndx = 1}, true, false},
    {"LocalObject", {.name = "o", .binding = elf::kStbLocal, .type = elf::kSttObject, .shndx = 1}, true, false},
    {"GlobalNotype", {.name = "g", .type = elf::kSttNotype, .shndx = 1}, true, false},
    {"WeakNotypeDollar", {.name = "$w", .binding = elf::kStbWeak, .type = elf::kSttNotype, .shndx = 1}, true, false},
    {"LocalNotype", {.name = "label", .binding = elf::kStbLocal, .shndx = 1}, true, false},
    {"LocalNotypeDollar", {.name = "$d", .binding = elf::kStbLocal, .shndx = 1}, false, false},
    {"ExtendedIndexCounts", {.name = "x", .type = elf::kSttFunc, .shndx = elf::kShnXindex}, true, false},
    {"LastRegularIndexFunction", {.name = "r", .type = elf::kSttFunc, .shndx = 0xFEFF}, true, false},
    {"FirstReservedIndexFunction", {.name = "r", .type = elf::kSttFunc, .shndx = 0xFF00}, false, false},
    {"AbsoluteFunction", {.name = "a", .type = elf::kSttFunc, .shndx = elf::kShnAbs}, false, false},
    {"CommonObject", {.name = "c", .type = elf::kSttObject, .shndx = elf::kShnCommon}, false, false},
    {"CommonType", {.name = "c", .type = elf::kSttCommon, .shndx = 1}, false, false},
    {"SectionSymbol", {.name = ".text", .binding = elf::kStbLocal, .type = elf::kSttSection, .shndx = 1}, false, false},
    {"FileSymbol", {.name = "k.c", .binding = elf::kStbLocal, .type = elf::kSttFile, .shndx = elf::kShnAbs}, false, false},
    {"Tls", {.name = "t", .type = elf::kSttTls, .shndx = 1}, false, false},
    {"GnuIfunc", {.name = "i", .type = elf::kSttGnuIfunc, .shndx = 1}, false, false},
    {"UndefinedFunction", {.name = "u", .type = elf::kSttFunc}, false, true},
    {"WeakUndefined", {.name = "w", .binding = elf::kStbWeak}, false, true},
};

class Definitions : public testing::TestWithParam<DefinitionCase> {};

TEST_P(Definitions, FollowTheRule) {
  // The table {0, 1} is attached to every row so that the extended-index row resolves to section
  // 1, like the other regular rows.
  OneSymbol object(GetParam().spec, std::vector<std::uint32_t>{0, 1});
  auto symbol = object.symbol();
  EXPECT_EQ(symbol.is_definition(), GetParam().definition);
  EXPECT_EQ(symbol.is_undefined(), GetParam().undefined);
}

INSTANTIATE_TEST_SUITE_P(All, Definitions, testing::ValuesIn(kDefinitionCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Local is only local; global and weak both count as global, and weak also as weak; the unnamed
// value 10 counts as global and nothing else. binding() must return the raw value unchanged.
TEST(Symbols, BindingTests) {
  struct Want {
    std::uint8_t binding;
    bool local, global, weak;
  };
  for (Want want : {Want{elf::kStbLocal, true, false, false}, Want{elf::kStbGlobal, false, true, false},
                    Want{elf::kStbWeak, false, true, true}, Want{10, false, true, false}}) {
    OneSymbol object({.name = "s", .binding = want.binding, .shndx = 1});
    auto symbol = object.symbol();
    EXPECT_EQ(symbol.binding(), want.binding);
    // The binding is streamed as an int so a failure shows the number rather than a raw character.
    EXPECT_EQ(symbol.is_local(), want.local) << int{want.binding};
    EXPECT_EQ(symbol.is_global(), want.global) << int{want.binding};
    EXPECT_EQ(symbol.is_weak(), want.weak) << int{want.binding};
  }
}

TEST(Symbols, AddressIsTheUnsignedValue) {
  // The expected value is an unsigned literal with the top bit set, so an address widened through
  // a signed 32-bit type would not compare equal.
  OneSymbol object({.name = "s", .value = 0xFFFFFFF0, .type = elf::kSttFunc, .shndx = 1});
  EXPECT_EQ(object.symbol().address(), 0xFFFFFFF0u);
}

// Four symbols, each read on its own: one readable name, one that is not UTF-8, one whose name
// offset is moved out of reach, and one built from a default spec. A bad name must not stop
// symbols() or spoil the other names.
TEST(Symbols, NamesThatCannotBeRead) {
  ElfBuilder b;
  b.add_text(".text", {});
  b.add_symbol({.name = "ok", .shndx = 1});
  b.add_symbol({.name = "bad\xC0\x80", .shndx = 1});  // an overlong NUL is not UTF-8
  std::size_t far = b.add_symbol({.name = "far", .binding = elf::kStbLocal, .shndx = 1});
  b.add_symbol({});
  // The name field of `far` is overwritten with 0x10000 after the symbols are laid out, so the
  // reader hits the offset error instead of finding a name.
  std::vector<std::byte> bytes = b.symbol(far, qtest::SymbolField::kName, 0x10000).build();
  auto file = File::parse(bytes);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto symbols = file->symbols();
  ASSERT_EQ(symbols.size(), 4u);
  EXPECT_EQ(symbols[0].name().value(), "ok");
  EXPECT_EQ(symbols[1].name().error().message(), "Non UTF-8 ELF symbol name");
  EXPECT_EQ(symbols[2].name().error().message(), "Invalid ELF symbol name offset");
  // A default spec reads back as an empty name, not as an error.
  EXPECT_EQ(symbols[3].name().value(), "");
  // A local untyped symbol whose name cannot be read is still a definition.
  EXPECT_TRUE(symbols[2].is_definition());
}

}  // namespace
