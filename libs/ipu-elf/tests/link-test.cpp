/*
 * Checks the linker's public entry point against objects made with the ELF builder: what it
 * places, what it drops, which values it stores and which error it returns. Each failure rule has
 * a small case in one table, and a single parameterised test links each case and compares the
 * error message. The other tests link valid objects and compare the image bytes, entry and symbol
 * table with values worked out from the section sizes and alignments. The last tests feed mutated
 * copies of a valid seed and check that every outcome is either an image or an object or link
 * error with text. The hostile-input tests cap address space or CPU time in a child run so that a
 * wasteful link shows up as a failure.
 */
#include "ipu_elf/link.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "hostile-objects.h"
#include "qtest/address-space.h"
#include "qtest/cpu-time.h"
#include "qtest/elf-builder.h"

namespace {

namespace elf = qtest::elf;
using Objects = std::vector<std::vector<std::byte>>;
using qtest::ElfBuilder;
using qtest::RelocationEntry;
using qtest::RelocationFormat;

// Every expected address below is this base plus an image offset; the tests pass it through
// options() unless they need an edge address.
constexpr std::uint32_t kBase = 0x4C000;
constexpr std::uint32_t kNone = 0;   // relocation type that only keeps its target
constexpr std::uint32_t kWord = 4;   // relocation type storing a 32-bit value
// Used as a symbol value or addend that leaves no room for the base to be added without overflow.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Byte vector of `size` copies of `value`; distinct fill values show which section ended up where
// in the image.
std::vector<std::byte> filled(std::size_t size, unsigned value) {
  return std::vector<std::byte>(size, static_cast<std::byte>(value));
}

// Defaults to a global function symbol, so callers name only what differs; `section` is narrowed
// to the 16-bit section index field, which lets the tests pass special indices such as the
// absolute and common ones.
qtest::SymbolSpec symbol(std::string name, std::size_t section, std::uint64_t value = 0,
                         std::uint8_t binding = elf::kStbGlobal, std::uint8_t type = elf::kSttFunc) {
  return {.name = std::move(name), .value = value, .binding = binding, .type = type,
          .shndx = static_cast<std::uint16_t>(section)};
}
// Local binding keeps the name out of reachability, but these symbols still show up in the symbol
// table when their section is placed.
qtest::SymbolSpec local(std::string name, std::size_t section, std::uint64_t value = 0) {
  return symbol(std::move(name), section, value, elf::kStbLocal);
}
// Sets only the name; the tests use it for references that must be resolved by another object's
// definition or by an external.
qtest::SymbolSpec undefined(std::string name) { return {.name = std::move(name)}; }

// RELA entries carry their own addend; rel() below builds entries whose addend is taken as 0
// whatever the patched bytes hold.
qtest::RelocationSpec rela(std::size_t target, std::vector<RelocationEntry> entries) {
  return {.format = RelocationFormat::kRela, .target = target, .entries = std::move(entries)};
}
qtest::RelocationSpec rel(std::size_t target, std::vector<RelocationEntry> entries) {
  return {.format = RelocationFormat::kRel, .target = target, .entries = std::move(entries)};
}

// An object whose first section is ".text" holding `main` at offset 0.
struct MainObject {
  // Text comes first so it sits at image offset 0 when this object is first in the list, which
  // puts `main` and the entry at the base.
  explicit MainObject(std::vector<std::byte> text = filled(4, 0), std::uint64_t alignment = 4) {
    text_index = builder.add_text(".text", std::move(text), alignment);
    // Index kept so relocations can name `main` directly as their target symbol.
    main_symbol = builder.add_symbol(symbol("main", text_index));
  }
  // Adds a relocation section for .text with these entries.
  MainObject& relocate(std::vector<RelocationEntry> entries) {
    // Each call adds a separate relocation section against .text; a relocation of type kNone is
    // the usual way these tests make another section reachable without changing any bytes.
    builder.add_relocations(rela(text_index, std::move(entries)));
    return *this;
  }
  std::vector<std::byte> build() const { return builder.build(); }

  ElfBuilder builder;
  std::size_t text_index = 0;
  std::size_t main_symbol = 0;
};

// An object of one 4-byte text section (header index 1) defining `spec`.
std::vector<std::byte> object_defining(qtest::SymbolSpec spec) {
  // The text section is the first added, so it has header index 1 after the null section; callers
  // rely on that when they pass 1 as the symbol's section.
  ElfBuilder b;
  b.add_text(".text", filled(4, 0));
  b.add_symbol(std::move(spec));
  return b.build();
}

ipu_elf::LinkOptions options(std::string entry = "main", std::uint32_t base = kBase,
                             std::unordered_map<std::string, std::uint32_t> externals = {}) {
  // Positional order is base, entry, externals, matching the designated initialisers used
  // elsewhere.
  return {base, std::move(entry), std::move(externals)};
}

// On failure it records a non-fatal expectation and returns an empty image, so the test's later
// comparisons also fail instead of reading an absent value.
ipu_elf::LinkedImage link_ok(const Objects& objects, const ipu_elf::LinkOptions& link_options = options()) {
  auto image = ipu_elf::link(objects, link_options);
  EXPECT_TRUE(image.has_value()) << image.error().message();
  return image ? std::move(*image) : ipu_elf::LinkedImage{};
}

// Sections .text.x and .text.y, each defining a global of its name, whose
// visits fail differently: .text.x has a relocation against a symbol whose
// name cannot be read, .text.y one against a symbol index past the table.
// main's relocations name the symbols `named`, in order; which failure the
// link reports shows what reachability looked at first.
enum class Probe { kX, kY };
// Both broken sections are reachable only through main's relocations, so the order of `named`
// decides which one the traversal reaches first.
Objects two_broken_sections(std::initializer_list<Probe> named) {
  MainObject m;
  const std::size_t x = m.builder.add_text(".text.x", filled(4, 0));
  const std::size_t y = m.builder.add_text(".text.y", filled(4, 0));
  const auto x_symbol = static_cast<std::uint32_t>(m.builder.add_symbol(symbol("x", x)));
  const auto y_symbol = static_cast<std::uint32_t>(m.builder.add_symbol(symbol("y", y)));
  const auto unreadable = static_cast<std::uint32_t>(m.builder.add_symbol(undefined("ghost")));
  // Overwrites the symbol's name offset with a value beyond the string table, which makes the name
  // unreadable.
  m.builder.symbol(unreadable, qtest::SymbolField::kName, 0xFFFF);
  m.builder.add_relocations(rela(x, {{0, unreadable, kNone}}));
  // Symbol index 99 lies past the end of the symbol table; reading it fails with the index error.
  m.builder.add_relocations(rela(y, {{0, 99, kNone}}));
  std::vector<RelocationEntry> entries;
  for (const Probe probe : named) {
    // Repeats are kept, so a section can be named a second time after the other one.
    entries.push_back({0, probe == Probe::kX ? x_symbol : y_symbol, kNone});
  }
  m.relocate(std::move(entries));
  return {m.build()};
}

// The object reader's message for an unreadable name, reused by every case whose failure comes
// from reading a name.
const std::string kUnreadableName = "object error: Invalid ELF symbol name offset";
const std::string kSymbolPastTable = "object error: Invalid ELF symbol index";

// ---------------------------------------------------------------------------
// Failures: every rule of the link, one small input each.

struct FailureCase {
  // Printed by PrintTo and used as the test suffix, so each name must be unique and a valid
  // test-name part.
  const char* name;
  // A function rather than prebuilt bytes, so each case builds its objects only when its test
  // runs.
  Objects (*objects)();
  std::string message;
  // Written ::options because the member of the same name hides the helper function inside the
  // struct.
  ipu_elf::LinkOptions options = ::options();
};
// Lets GoogleTest print a failing parameter by its case name instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const FailureCase kFailureCases[] = {
    {"EmptyObjectList", [] { return Objects{}; }, "link error: missing entry symbol main"},
    {"EntryOnlyLocal",
     [] {
       ElfBuilder b;
       // A local `main` never counts as the entry, although its section would be placeable.
       b.add_symbol(local("main", b.add_text(".text", filled(4, 0))));
       return Objects{b.build()};
     },
     "link error: missing entry symbol main"},
    {"EntryOnlyAbsolute",
     [] {
       ElfBuilder b;
       b.add_text(".text", filled(4, 0));
       // A global `main` in the absolute section is not accepted as the entry either.
       b.add_symbol(symbol("main", elf::kShnAbs));
       return Objects{b.build()};
     },
     "link error: missing entry symbol main"},
    {"DuplicateEvenInUnreachableSection",
     [] {
       MainObject first;
       // .text.spare is never reached, yet the second object's global `twice` still clashes with
       // it, so globals are collected from every object before anything is dropped.
       first.builder.add_symbol(symbol("twice", first.builder.add_text(".text.spare", filled(4, 0))));
       return Objects{first.build(), object_defining(symbol("twice", 1))};
     },
     "link error: duplicate symbol twice"},
    {"WeakAndGlobalDefinition",
     [] {
       MainObject first;
       // Weak binding gets no lower rank: a weak and a global definition of one name are a
       // duplicate.
       first.builder.add_symbol(symbol("twice", first.text_index, 0, elf::kStbWeak));
       return Objects{first.build(), object_defining(symbol("twice", 1))};
     },
     "link error: duplicate symbol twice"},
    {"SameObjectTwiceNamesFirstGlobal",
     [] {
       ElfBuilder b;
       const std::size_t text = b.add_text(".text", filled(8, 0));
       b.add_symbol(local("label", text));
       b.add_symbol(symbol("first", text));
       b.add_symbol(symbol("main", text, 4));
       // The same bytes linked twice: the local `label` comes first in the table but never
       // clashes, so the first global, `first`, is the one reported.
       return Objects{b.build(), b.build()};
     },
     "link error: duplicate symbol first"},
    {"AlignmentNotPowerOfTwo", [] { return Objects{MainObject(filled(4, 0), 3).build()}; },
     "link error: non-power-of-two section alignment"},
    {"AlignmentOverflow",
     [] {
       // 4 bytes of text, 2^63 bytes of uninitialised data, then data aligned
       // to 2^63: rounding the cursor up wraps.
       MainObject m;
       m.builder.elf64();
       // Text takes offsets 0 to 4 and this section then runs to 2^63 + 4; rounding that up to the
       // data's 2^63 alignment gives 2^64, which does not fit 64 bits.
       const std::size_t huge = m.builder.add_nobits(".bss", std::uint64_t{1} << 63, 1);
       const std::size_t data = m.builder.add_data(".data", filled(4, 0), std::uint64_t{1} << 63);
       const std::size_t huge_symbol = m.builder.add_symbol(symbol("huge", huge));
       const std::size_t data_symbol = m.builder.add_symbol(symbol("data", data));
       m.relocate({{0, static_cast<std::uint32_t>(huge_symbol), kNone}, {0, static_cast<std::uint32_t>(data_symbol), kNone}});
       return Objects{m.build()};
     },
     "link error: alignment overflow"},
    {"ImageAddressOverflow",
     [] {
       // With base 0xFFFFFFFF the 4-byte text already ends past the last 32-bit address, unlike
       // the case below in which a section ends exactly on it.
       MainObject m;
       const std::size_t data_symbol = m.builder.add_symbol(symbol("data", m.builder.add_data(".data", filled(4, 0))));
       m.relocate({{0, static_cast<std::uint32_t>(data_symbol), kNone}});
       return Objects{m.build()};
     },
     "link error: image address overflow", options("main", 0xFFFFFFFF)},
    {"ImageSizeOverflow",
     [] {
       MainObject m;
       m.builder.elf64();
       // 4 bytes of text plus a section of the largest 64-bit size wraps the image size.
       const std::size_t huge = m.builder.add_nobits(".bss", std::numeric_limits<std::uint64_t>::max(), 1);
       m.relocate({{0, static_cast<std::uint32_t>(m.builder.add_symbol(symbol("huge", huge))), kNone}});
       return Objects{m.build()};
     },
     "link error: image size overflow"},
    {"ImageTooLargeForTheHost",
     [] {
       // Placement accepts it (the section starts at the base), but no host
       // can hold 2^63 + 8 bytes.
       ElfBuilder b;
       b.elf64();
       // The fact that 64-bit headers are needed for these sizes is why elf64() is called in every
       // huge-size case.
       b.add_symbol(symbol("main", b.add_nobits(".bss", (std::uint64_t{1} << 63) + 8, 1)));
       return Objects{b.build()};
     },
     "link error: image allocation failed"},
    {"CompressedSizeDiffersFromInflated",
     [] {
       ElfBuilder b;
       // 64 zero bytes compress to fewer than 64, so the section's stored size differs from its
       // inflated length and the link fails.
       const std::size_t text = b.add_compressed_section(
           {.name = ".text", .flags = elf::kShfAlloc | elf::kShfExecinstr, .alignment = 4, .contents = filled(64, 0)},
           qtest::Compression::kZlib);
       b.add_symbol(symbol("main", text));
       return Objects{b.build()};
     },
     "link error: section data size mismatch"},
    {"SymbolAddressOverflow",
     [] {
       MainObject m;
       // 0xFFFFFFF0 + 0x10 = 0x1_0000_0000, one past the last 32-bit address, while the section
       // itself fits.
       m.builder.add_symbol(symbol("beyond", m.text_index, 0x10));
       return Objects{m.build()};
     },
     "link error: symbol address overflow", options("main", 0xFFFFFFF0)},
    {"LocalDuplicateInPlacedSections",
     [] {
       MainObject first;
       first.builder.add_symbol(local("dup", first.text_index));
       // The undefined `helper` pulls the second object's text in, so both local `dup` definitions
       // end up in placed sections and clash; compare LocalDuplicateInUnreachableSectionIsNoClash
       // below.
       first.relocate({{0, static_cast<std::uint32_t>(first.builder.add_symbol(undefined("helper"))), kNone}});
       ElfBuilder second;
       const std::size_t text = second.add_text(".text", filled(4, 0));
       second.add_symbol(local("dup", text));
       second.add_symbol(symbol("helper", text));
       return Objects{first.build(), second.build()};
     },
     "link error: duplicate symbol dup"},
    {"UndefinedSymbol",
     [] {
       MainObject m;
       // A storing relocation against a name with no definition and no external fails with that
       // name.
       m.relocate({{0, static_cast<std::uint32_t>(m.builder.add_symbol(undefined("ghost"))), kWord}});
       return Objects{m.build()};
     },
     "link error: undefined symbol ghost"},
    {"AbsoluteSymbol",
     [] {
       MainObject m;
       // Absolute and common symbols are refused as relocation targets with the same message, as
       // the next case shows.
       m.relocate({{0, static_cast<std::uint32_t>(m.builder.add_symbol(symbol("fixed", elf::kShnAbs, 0x100))), kWord}});
       return Objects{m.build()};
     },
     "link error: absolute symbol unsupported"},
    {"CommonSymbol",
     [] {
       MainObject m;
       m.relocate({{0, static_cast<std::uint32_t>(m.builder.add_symbol(
                           symbol("shared", elf::kShnCommon, 4, elf::kStbGlobal, elf::kSttCommon))),
                    kWord}});
       return Objects{m.build()};
     },
     "link error: absolute symbol unsupported"},
    {"TargetInKeptSectionOfUnplacedKind",
     [] {
       MainObject m;
       // .comment has no alloc flag: a relocation makes it kept, but it is not placed, so a symbol
       // in it has no address.
       const std::size_t note = m.builder.add_section({.name = ".comment", .contents = filled(4, 0)});
       m.relocate({{0, static_cast<std::uint32_t>(m.builder.add_symbol(symbol("remark", note))), kWord}});
       return Objects{m.build()};
     },
     "link error: symbol refers to discarded section"},
    {"TargetInEmptySection",
     [] {
       MainObject m;
       // A zero-length section is treated like an unplaced one: a symbol in it has no address.
       const std::size_t empty = m.builder.add_text(".text.empty", {});
       m.relocate({{0, static_cast<std::uint32_t>(m.builder.add_symbol(symbol("nothing", empty))), kWord}});
       return Objects{m.build()};
     },
     "link error: symbol refers to discarded section"},
    {"AbsoluteTarget", [] { return Objects{MainObject().relocate({{0, 0, kWord}}).build()}; },
     "link error: unsupported relocation target Absolute"},
    {"TargetAddressOverflow",
     [] {
       // A section symbol is no definition, so the symbol table never sees its value.
       MainObject m;
       m.builder.elf64();
       // A section symbol with value INT64_MAX: kBase plus this value overflows when the
       // relocation value is formed, and the symbol table never adds this symbol, so only the
       // relocation can fail.
       const std::size_t far = m.builder.add_symbol(
           symbol("", m.text_index, static_cast<std::uint64_t>(kInt64Max), elf::kStbLocal, elf::kSttSection));
       m.relocate({{0, static_cast<std::uint32_t>(far), kNone}});
       return Objects{m.build()};
     },
     "link error: relocation value overflow"},
    {"AddendOverflow",
     [] {
       MainObject m;
       m.builder.elf64();
       // main is at kBase, so kBase + INT64_MAX overflows in the addend sum.
       m.relocate({{0, static_cast<std::uint32_t>(m.main_symbol), kNone, kInt64Max}});
       return Objects{m.build()};
     },
     "link error: relocation value overflow"},
    {"NegativeValue",
     [] {
       MainObject m;
       // kBase + (−kBase − 1) = −1, which the linker refuses rather than storing it.
       m.relocate({{0, static_cast<std::uint32_t>(m.main_symbol), kWord, -std::int64_t{kBase} - 1}});
       return Objects{m.build()};
     },
     "link error: negative relocation value"},
    {"FirstFailureOfASectionLongerThanOneReadBatch",
     [] {
       // The reader hands relocations out in batches of 128: the failure in
       // the first batch must end the link, not just that batch.
       constexpr std::uint32_t kRecords = 200;
       MainObject m(filled(4 * kRecords, 0));
       std::vector<RelocationEntry> entries;
       for (std::uint32_t i = 0; i < kRecords; ++i) {
         entries.push_back({4 * i, static_cast<std::uint32_t>(m.main_symbol), kWord});
       }
       // The first entry fails, and with 200 entries it falls in the first batch of 128.
       entries.front().addend = -std::int64_t{kBase} - 1;
       // Type 12 is unknown, so if the link went on past the first batch the last entry would give
       // the unknown-type error instead.
       entries.back().type = 12;  // a later failure of its own
       m.relocate(std::move(entries));
       return Objects{m.build()};
     },
     "link error: negative relocation value"},
    {"LocationOverflow",
     [] {
       // The second section lies at offset 4, so its relocation's offset wraps.
       MainObject m;
       m.builder.elf64();
       const std::size_t second = m.builder.add_text(".text.second", filled(4, 0));
       m.relocate({{0, static_cast<std::uint32_t>(m.builder.add_symbol(symbol("second", second))), kNone}});
       // The second section sits at image offset 4, so the maximum 64-bit offset plus 4 wraps.
       m.builder.add_relocations(rela(second, {{std::numeric_limits<std::uint64_t>::max(),
                                                static_cast<std::uint32_t>(m.main_symbol), kNone}}));
       return Objects{m.build()};
     },
     "link error: relocation offset overflow"},
    {"UnknownRelocationType",
     [] { return Objects{MainObject().relocate({{0, 1, 12}}).build()}; },
     "link error: unknown Dedovozu relocation 12"},
    {"FieldPastImageEnd", [] { return Objects{MainObject().relocate({{2, 1, kWord}}).build()}; },
     "link error: relocation outside section"},
    {"EntryInEmptySection", [] { return Objects{MainObject(std::vector<std::byte>{}).build()}; }, "link error: missing entry symbol main"},
    {"SecondObjectUnparseable",
     [] {
       // Cut to 40 bytes, shorter than an ELF header; the intact first object is read first, so
       // the error shows that every object is parsed.
       std::vector<std::byte> truncated = MainObject().build();
       truncated.resize(40);
       return Objects{MainObject().build(), truncated};
     },
     "object error: Invalid ELF header size or alignment"},
    {"RelocationSymbolPastTable", [] { return Objects{MainObject().relocate({{0, 99, kWord}}).build()}; },
     kSymbolPastTable},
    // Reachability visits the section found last first, and one found again
    // before its visit next; a symbol that fails to resolve ends it at once.
    {"LastFoundSectionIsVisitedFirst", [] { return two_broken_sections({Probe::kX, Probe::kY}); },
     kSymbolPastTable},
    {"SectionFoundAgainIsVisitedNext", [] { return two_broken_sections({Probe::kX, Probe::kY, Probe::kX}); },
     kUnreadableName},
    {"UnresolvedSymbolEndsReachability",
     [] {
       // The entry's section is kept but not placed, so only reachability
       // reads its relocation: were the failure taken for a symbol that leads
       // nowhere, the link would go on to miss its entry instead.
       ElfBuilder b;
       const std::size_t comment = b.add_section({.name = ".comment", .contents = filled(4, 0)});
       b.add_symbol(symbol("main", comment));
       const std::size_t ghost = b.add_symbol(undefined("ghost"));
       // The name offset is overwritten after the symbol is added, so the relocation still points
       // at this symbol.
       b.symbol(ghost, qtest::SymbolField::kName, 0xFFFF);
       b.add_relocations(rela(comment, {{0, static_cast<std::uint32_t>(ghost), kNone}}));
       return Objects{b.build()};
     },
     kUnreadableName},
    {"SymbolSectionPastTable",
     [] {
       MainObject m;
       // Section index 40 lies past the object's section header table.
       m.relocate({{0, static_cast<std::uint32_t>(m.builder.add_symbol(symbol("nowhere", 40))), kWord}});
       return Objects{m.build()};
     },
     "object error: Invalid ELF section index"},
    {"UnreadableUndefinedName",
     [] {
       MainObject m;
       const std::size_t ghost = m.builder.add_symbol(undefined("ghost"));
       m.relocate({{0, static_cast<std::uint32_t>(ghost), kWord}});
       // Patching the name after adding the relocation still changes the symbol the relocation
       // refers to.
       m.builder.symbol(ghost, qtest::SymbolField::kName, 0xFFFF);
       return Objects{m.build()};
     },
     kUnreadableName},
    {"CorruptCompressedData",
     [] {
       std::vector<std::byte> contents = qtest::compression_header32(elf::kCompressZlib, 16, 4);
       // The compression header claims 16 inflated bytes aligned to 4, but the bytes after it are
       // not a zlib stream, so inflating fails in the object reader.
       for (std::byte b : qtest::bytes_of("garbage!")) contents.push_back(b);
       ElfBuilder b;
       const std::size_t text = b.add_section({.name = ".text",
                                               .flags = elf::kShfAlloc | elf::kShfExecinstr | elf::kShfCompressed,
                                               .alignment = 4,
                                               .contents = contents});
       b.add_symbol(symbol("main", text));
       return Objects{b.build()};
     },
     "object error: Invalid zlib compressed data"},
};

class LinkFailureTest : public testing::TestWithParam<FailureCase> {};

// Each case builds fresh objects, and only a failure with exactly the expected message passes.
TEST_P(LinkFailureTest, FailsWithItsMessage) {
  const FailureCase& c = GetParam();
  auto image = ipu_elf::link(c.objects(), c.options);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().message(), c.message);
}

// The fourth argument names each instance by its case, so a failure names the rule that broke.
INSTANTIATE_TEST_SUITE_P(Rules, LinkFailureTest, testing::ValuesIn(kFailureCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Layout, garbage collection and the symbol table.

std::vector<std::byte> concat(std::initializer_list<std::vector<std::byte>> parts) {
  // Joins byte runs in order; used to write an expected image as its sections and gaps.
  std::vector<std::byte> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// Little-endian 32-bit encoding, the form in which the expected images hold stored addresses.
std::vector<std::byte> le32(std::uint32_t value) {
  return {static_cast<std::byte>(value), static_cast<std::byte>(value >> 8), static_cast<std::byte>(value >> 16),
          static_cast<std::byte>(value >> 24)};
}
// Narrows a builder symbol index to the 32-bit field of a relocation entry.
std::uint32_t index32(std::size_t index) { return static_cast<std::uint32_t>(index); }

TEST(Link, PlacesObjectsInOrderAndSectionsInHeaderOrderWithAlignmentGaps) {
  // Text of 6 bytes (align 4), then data of 4 bytes (align 8) of the same
  // object, then the second object's text: kinds are not grouped.
  MainObject first(qtest::bytes_of({1, 2, 3, 4, 5, 6}));
  // Data aligned to 8 after 6 bytes of text goes to offset 8, leaving a two-byte zero gap; the
  // second object's 4-aligned text then follows at 12.
  const std::size_t data = first.builder.add_data(".data", qtest::bytes_of({0xAA, 0xBB, 0xCC, 0xDD}), 8);
  const std::size_t value = first.builder.add_symbol(symbol("value", data, 0, elf::kStbGlobal, elf::kSttObject));
  // Both relocations are kNone and only make `value` and `helper` reachable, so the image bytes
  // stay as written.
  first.relocate({{0, index32(value), kNone}, {0, index32(first.builder.add_symbol(undefined("helper"))), kNone}});
  ElfBuilder second;
  second.add_symbol(symbol("helper", second.add_text(".text", filled(4, 0xEE))));

  const ipu_elf::LinkedImage image = link_ok({first.build(), second.build()});

  EXPECT_EQ(image.bytes, concat({qtest::bytes_of({1, 2, 3, 4, 5, 6, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD}), filled(4, 0xEE)}));
  EXPECT_EQ(image.base, kBase);
  EXPECT_EQ(image.entry, kBase);
  EXPECT_EQ(image.symbols, (ipu_elf::SymbolTable{{"helper", kBase + 12}, {"main", kBase}, {"value", kBase + 8}}));
}

TEST(Link, ASectionMayEndOnTheLastAddress) {
  // From base 0xFFFFFFFB, 4 bytes of text and then 1 byte of data at
  // 0xFFFFFFFF, the last address there is.
  MainObject m(filled(4, 0x11));
  // Text covers 0xFFFFFFFB to 0xFFFFFFFE and the 1-byte data lands on 0xFFFFFFFF, so a section may
  // end on the last address without overflow.
  const std::size_t data = m.builder.add_data(".data", filled(1, 0x22), 1);
  m.relocate(
      {{0, index32(m.builder.add_symbol(symbol("last", data, 0, elf::kStbGlobal, elf::kSttObject))),
        kNone}});

  const ipu_elf::LinkedImage image = link_ok({m.build()}, options("main", 0xFFFFFFFB));

  EXPECT_EQ(image.bytes, concat({filled(4, 0x11), filled(1, 0x22)}));
  EXPECT_EQ(image.symbols, (ipu_elf::SymbolTable{{"last", 0xFFFFFFFF}, {"main", 0xFFFFFFFB}}));
}

TEST(Link, HeaderAlignmentZeroActsAsOne) {
  // Text of 3 bytes with alignment 1, so an alignment of 0 that acted like 4 would leave a gap and
  // put `constant` at offset 4, not 3.
  MainObject m(filled(3, 0x11), 1);
  const std::size_t rodata = m.builder.add_section(
      {.name = ".rodata", .flags = elf::kShfAlloc, .alignment = 0, .contents = filled(1, 0x22)});
  m.relocate({{0, index32(m.builder.add_symbol(symbol("constant", rodata))), kNone}});

  const ipu_elf::LinkedImage image = link_ok({m.build()});

  EXPECT_EQ(image.bytes, qtest::bytes_of({0x11, 0x11, 0x11, 0x22}));
  EXPECT_EQ(image.symbols.at("constant"), kBase + 3);
}

TEST(Link, UninitialisedDataTakesZeroBytesAlsoAtTheEnd) {
  // Runs once with data after the uninitialised section and once with it last, so both paths must
  // produce 16 zero bytes in the image.
  for (const bool data_after : {true, false}) {
    SCOPED_TRACE(data_after ? "between" : "at the end");
    MainObject m(filled(4, 0x11));
    const std::size_t bss = m.builder.add_nobits(".bss", 16);
    std::vector<RelocationEntry> keep = {{0, index32(m.builder.add_symbol(symbol("buffer", bss))), kNone}};
    if (data_after) {
      const std::size_t data = m.builder.add_data(".data", filled(4, 0x22));
      keep.push_back({0, index32(m.builder.add_symbol(symbol("after", data))), kNone});
    }
    m.relocate(keep);

    const ipu_elf::LinkedImage image = link_ok({m.build()});

    EXPECT_EQ(image.bytes, data_after ? concat({filled(4, 0x11), filled(16, 0), filled(4, 0x22)})
                                      : concat({filled(4, 0x11), filled(16, 0)}));
    EXPECT_EQ(image.symbols.at("buffer"), kBase + 4);
  }
}

TEST(Link, KeepsOnlyWhatTheEntryReaches) {
  // The dead section's relocations would fail if they were looked at.
  MainObject first(filled(4, 0));
  // This storing relocation is the only link to the second object's text, which lands at kBase + 4
  // once `lonely`'s .data and .text.dead are dropped.
  first.relocate({{0, index32(first.builder.add_symbol(undefined("helper"))), kWord}});
  const std::size_t dead = first.builder.add_text(".text.dead", filled(4, 0xDD));
  first.builder.add_symbol(symbol("dead", dead));
  // Type 12 against an undefined name: applying this relocation or resolving its symbol would fail
  // the link.
  first.builder.add_relocations(rela(dead, {{0, index32(first.builder.add_symbol(undefined("nowhere"))), 12}}));
  ElfBuilder second;
  second.add_symbol(symbol("lonely", second.add_data(".data", filled(4, 0x77))));
  second.add_symbol(symbol("helper", second.add_text(".text", filled(4, 0x55))));

  const ipu_elf::LinkedImage image = link_ok({first.build(), second.build()});

  EXPECT_EQ(image.bytes, concat({le32(kBase + 4), filled(4, 0x55)}));
  EXPECT_EQ(image.symbols, (ipu_elf::SymbolTable{{"helper", kBase + 4}, {"main", kBase}}));
}

TEST(Link, SymbolTableHoldsNamedDefinitionsOfPlacedSectionsLocalOnesIncluded) {
  MainObject m(filled(4, 0));
  // Only local_function and plain_local are expected out of these symbols: mapping, unnamed,
  // section, file, thread-local and unplaced ones are all left out.
  m.builder.add_symbol(local("local_function", m.text_index, 2));
  m.builder.add_symbol(symbol("plain_local", m.text_index, 1, elf::kStbLocal, elf::kSttNotype));
  m.builder.add_symbol(symbol("$d", m.text_index, 0, elf::kStbLocal, elf::kSttNotype));  // mapping symbol
  m.builder.add_symbol(symbol("", m.text_index, 3));                                   // unnamed
  m.builder.add_symbol(symbol(".text", m.text_index, 0, elf::kStbLocal, elf::kSttSection));
  m.builder.add_symbol(symbol("kernel.c", elf::kShnAbs, 0, elf::kStbLocal, elf::kSttFile));
  m.builder.add_symbol(symbol("table", m.text_index, 0, elf::kStbGlobal, elf::kSttTls));
  const std::size_t note = m.builder.add_section({.name = ".comment", .contents = filled(4, 0)});
  m.builder.add_symbol(symbol("in_unplaced", note));

  const ipu_elf::LinkedImage image = link_ok({m.build()});

  EXPECT_EQ(image.symbols, (ipu_elf::SymbolTable{
                               {"local_function", kBase + 2}, {"main", kBase}, {"plain_local", kBase + 1}}));
}

TEST(Link, LocalDuplicateInUnreachableSectionIsNoClash) {
  MainObject first;
  first.builder.add_symbol(local("dup", first.text_index));

  // The second object's local `dup` is in a section that nothing reaches, so it is dropped and
  // never clashes with the first one.
  const ipu_elf::LinkedImage image = link_ok({first.build(), object_defining(local("dup", 1))});

  EXPECT_EQ(image.symbols, (ipu_elf::SymbolTable{{"dup", kBase}, {"main", kBase}}));
}

TEST(Link, OverlappingRelocationSectionsCostOnlyTheirBytes) {
  // About 90 KB holding five million relocations: a thousand relocation
  // sections over the same 5,000 records, each storing the address of the
  // data that follows the text.
  if (!qtest::address_space_can_be_capped()) GTEST_SKIP() << "no address-space cap under AddressSanitizer";
  // One object whose relocation sections overlap on the same records, as the comment above states;
  // the cap fails the link if it handles the overlapping records in a way that takes much more
  // memory than the object's own bytes.
  const Objects objects{qtest::sliding_relocations(1000, 5000, 0)};
  const auto links_main = [&] {
    auto image = ipu_elf::link(objects, options());
    return image && image->bytes == concat({le32(kBase + 4), filled(4, 0)}) &&
           image->entry == kBase &&
           image->symbols == ipu_elf::SymbolTable{{"data", kBase + 4}, {"main", kBase}};
  };
  // The child's answer is compared as a string, so a failed link, a wrong image and an exceeded
  // cap all show up as distinct outcomes.
  EXPECT_EQ(qtest::run_with_address_space_headroom(ipu_elf::hostile::kAddressSpaceHeadroom,
                                                   [&] { return std::string(links_main() ? "linked" : "wrong image"); }),
            "linked");
}

TEST(Link, ManyRelocationsOfOneLongUndefinedName) {
  // 40,000 relocations name one symbol whose name is 1 MiB long. Reading,
  // checking and looking the name up again for every relocation, in either
  // pass, would go through 40 GB, far beyond the child's seconds of CPU time;
  // each symbol is resolved once per object and pass instead, in milliseconds.
  constexpr unsigned kCpuSeconds = 5;
  // 2^20 bytes of 'g'; 40,000 × 1 MiB is the 40 GB mentioned above.
  const std::string name(std::size_t{1} << 20, 'g');
  const Objects objects{ipu_elf::hostile::references_to_one_name(name, 40000)};
  const auto outcome = [&](const ipu_elf::LinkOptions& link_options) {
    return qtest::run_with_cpu_time_limit(kCpuSeconds, [&]() -> std::string {
      auto image = ipu_elf::link(objects, link_options);
      if (!image) return image.error().message();
      return image->bytes == le32(0x12345678) ? "linked" : "wrong image";
    });
  };

  // Without an external the name stays undefined, and the full name ends up in the error message.
  EXPECT_EQ(outcome(options()), "link error: undefined symbol " + name);
  // With the name given as an external, the relocation stores 0x12345678 and the 4-byte image
  // holds just that word.
  EXPECT_EQ(outcome(options("main", kBase, {{name, 0x12345678}})), "linked");
}

// ---------------------------------------------------------------------------
// Relocation values.

TEST(Link, ExternalsReplaceNamedValuesButNotReferencesThroughTheDefiningSymbol) {
  // first.o patches f through its own defining symbol; second.o reaches f by
  // name, which the external redirects.
  MainObject first(filled(12, 0));
  // f is at text offset 8; the relocation at 0 targets this symbol by index, so it gets kBase + 8
  // even though an external named f exists.
  const std::size_t f = first.builder.add_symbol(symbol("f", first.text_index, 8));
  first.relocate({{0, index32(f), kWord}, {4, index32(first.builder.add_symbol(undefined("g"))), kNone}});
  ElfBuilder second;
  const std::size_t text = second.add_text(".text", filled(4, 0));
  second.add_symbol(symbol("g", text));
  // second.o's text lands at offset 12, after first.o's 12 bytes, and its reference to f by name
  // gets the external 0x9999, stored at image offset 12.
  second.add_relocations(rela(text, {{0, index32(second.add_symbol(undefined("f"))), kWord}}));

  const ipu_elf::LinkedImage image =
      link_ok({first.build(), second.build()}, options("main", kBase, {{"f", 0x9999}, {"extra", 0x42}}));

  EXPECT_EQ(image.bytes, concat({le32(kBase + 8), filled(8, 0), le32(0x9999)}));
  // Externals also enter the symbol table: "extra" though nothing uses it, and f with its external
  // value replacing kBase + 8.
  EXPECT_EQ(image.symbols,
            (ipu_elf::SymbolTable{{"extra", 0x42}, {"f", 0x9999}, {"g", kBase + 12}, {"main", kBase}}));
}

TEST(Link, UndefinedReferenceResolvesToALocalDefinitionOfAnotherObject) {
  // Reachability ignores local names, so second.o is kept through `keep`;
  // the finished table then also serves the local `helper`.
  MainObject first(filled(4, 0));
  // `keep` reaches second.o's text at kBase + 4; `helper` is only a local there at offset 2, so
  // the stored word is kBase + 6.
  first.relocate({{0, index32(first.builder.add_symbol(undefined("helper"))), kWord},
                  {0, index32(first.builder.add_symbol(undefined("keep"))), kNone}});
  ElfBuilder second;
  const std::size_t text = second.add_text(".text", filled(4, 0));
  second.add_symbol(symbol("keep", text));
  second.add_symbol(local("helper", text, 2));

  const ipu_elf::LinkedImage image = link_ok({first.build(), second.build()});

  EXPECT_EQ(image.bytes, concat({le32(kBase + 6), filled(4, 0)}));
}

TEST(Link, AddendComesFromTheEntryNeverFromTheBytes) {
  // REL entries have addend 0 whatever the field holds; RELA addends may be
  // negative as long as the value is not.
  MainObject m(concat({le32(0x11223344), le32(0x11223344), le32(0x11223344)}));
  const std::size_t later = m.builder.add_symbol(symbol("later", m.text_index, 8));
  // REL entry at offset 0 gets main's address kBase, with the 0x11223344 in the field taken for no
  // addend.
  m.builder.add_relocations(rel(m.text_index, {{0, index32(m.main_symbol), kWord}}));
  // At 4: main + 8 = kBase + 8; at 8: later (kBase + 8) − 4 = kBase + 4.
  m.relocate({{4, index32(m.main_symbol), kWord, 8}, {8, index32(later), kWord, -4}});

  const ipu_elf::LinkedImage image = link_ok({m.build()});

  EXPECT_EQ(image.bytes, concat({le32(kBase), le32(kBase + 8), le32(kBase + 4)}));
}

TEST(Link, FieldsAreBoundedByTheImageNotByTheirSection) {
  // A word at offset 2 of a 4-byte section runs into the next section; a
  // byte at offset 7 lies wholly in it.
  MainObject m(filled(4, 0x11));
  const std::size_t data = m.builder.add_data(".data", filled(4, 0x22));
  const std::size_t small = m.builder.add_symbol(undefined("small"));
  // The word at offset 2 stores kBase = 0x4C000 as 00 C0 04 00 over image bytes 2 to 5,
  // overwriting data's first two bytes; type 1 stores one byte, 0x7F from the external, at offset
  // 7.
  m.relocate({{0, index32(m.builder.add_symbol(symbol("data", data))), kNone},
              {2, index32(m.main_symbol), kWord},
              {7, index32(small), 1}});

  const ipu_elf::LinkedImage image = link_ok({m.build()}, options("main", kBase, {{"small", 0x7F}}));

  EXPECT_EQ(image.bytes, qtest::bytes_of({0x11, 0x11, 0x00, 0xC0, 0x04, 0x00, 0x22, 0x7F}));
}

// ---------------------------------------------------------------------------
// The entry.

TEST(Link, EntryOfAnUnplacedSectionComesFromAnExternal) {
  struct EntryCase {
    const char* name;
    std::vector<std::byte> object;
    std::vector<std::byte> image;
  };
  // A non-allocated entry section is kept but not laid out: its relocation of
  // an unknown type is never applied.
  ElfBuilder unplaced;
  // Non-allocated, so `main` is defined in a section that is kept but not placed.
  const std::size_t comment = unplaced.add_section({.name = ".comment", .contents = filled(4, 0)});
  unplaced.add_symbol(symbol("main", comment));
  unplaced.add_relocations(rela(comment, {{0, 1, 12}}));
  const EntryCase cases[] = {
      {"EmptySection", MainObject(std::vector<std::byte>{}).build(), {}},
      {"UnplacedKind", unplaced.build(), {}},
      {"PlacedSectionReplaced", MainObject(filled(4, 0x33)).build(), filled(4, 0x33)},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case defines `main` in its own way, yet the external sets the entry and is the only
    // symbol-table entry; in the placed case `main`'s own definition at kBase is replaced.
    const ipu_elf::LinkedImage image = link_ok({c.object}, options("main", kBase, {{"main", 0x1234}}));
    EXPECT_EQ(image.entry, 0x1234u);
    EXPECT_EQ(image.bytes, c.image);
    EXPECT_EQ(image.symbols, (ipu_elf::SymbolTable{{"main", 0x1234}}));
  }
}

TEST(Link, CompressedSectionIsLaidOutInflated) {
  // A compressed section links only when its inflated length equals its
  // stored size; find such a length for this content.
  for (std::size_t length = 1; length <= 128; ++length) {
    ElfBuilder b;
    const std::size_t text = b.add_compressed_section(
        {.name = ".text", .flags = elf::kShfAlloc | elf::kShfExecinstr, .alignment = 4, .contents = filled(length, 0x5A)},
        qtest::Compression::kZlib);
    b.add_symbol(symbol("main", text));
    auto image = ipu_elf::link(Objects{b.build()}, options());
    // The only failure expected here is the size mismatch for this length.
    if (!image) continue;  // stored size differs from this length
    EXPECT_EQ(image->bytes, filled(length, 0x5A));
    return;
  }
  FAIL() << "no content length whose compressed form is as long";
}

// ---------------------------------------------------------------------------
// Malformed input.

// Two objects exercising every pass: REL and RELA entries, undefined and
// defined targets, locals, an unreachable section and a non-allocated one.
// No uninitialised, compressed or zero-aligned section: their sizes are
// taken as given, so a mutated field could ask for a multi-gigabyte image.
Objects mutation_seed() {
  // Data aligned to 8 follows the 12-byte text at offset 16; `value` is a local 4 bytes into it.
  MainObject first(filled(12, 0x11));
  const std::size_t data = first.builder.add_data(".data", filled(8, 0x22), 8);
  const std::size_t value = first.builder.add_symbol(symbol("value", data, 4, elf::kStbLocal, elf::kSttObject));
  const std::size_t helper = first.builder.add_symbol(undefined("helper"));
  // Types 6 and 9 besides the plain word, so the mutants also go through those value paths.
  first.relocate({{0, index32(value), kWord, 4}, {4, index32(helper), 6}, {8, index32(first.main_symbol), 9}});
  first.builder.add_relocations(rel(data, {{0, index32(helper), kWord}}));
  const std::size_t dead = first.builder.add_text(".text.dead", filled(4, 0x33));
  // Unreachable and of unknown type, so the seed links only as long as reachability still drops
  // this section.
  first.builder.add_relocations(rela(dead, {{0, index32(helper), 12}}));
  ElfBuilder second;
  const std::size_t text = second.add_text(".text", filled(8, 0x44));
  second.add_symbol(symbol("helper", text, 4));
  second.add_section({.name = ".comment", .contents = qtest::bytes_of("note")});
  // Type 17 with addend 1 against `main` by name covers a cross-object reference; the .comment
  // section above is non-allocated.
  second.add_relocations(rela(text, {{0, index32(second.add_symbol(undefined("main"))), 17, 1}}));
  return {first.build(), second.build()};
}

// Links, and checks that a failure is a proper error with a message.
void expect_clean_outcome(const Objects& objects, const std::string& what) {
  // A successful link of a mutant needs no further check, since mutated bytes may legitimately
  // link to any image.
  auto image = ipu_elf::link(objects, options("main", kBase, {{"LIMIT", 8}}));
  if (image) return;
  const ipu_elf::ElfError::Kind kind = image.error().kind();
  // Any other error kind, or an empty text, means the linker failed in some way other than an
  // object or link error.
  EXPECT_TRUE(kind == ipu_elf::ElfError::Kind::Object || kind == ipu_elf::ElfError::Kind::Link) << what;
  EXPECT_FALSE(image.error().text().empty()) << what;
}

TEST(Link, MalformedObjectsEndInAnErrorNeverACrash) {
  const Objects seed = mutation_seed();
  // The seed must link as given, or every mutant would only test the same failure.
  const auto linked = ipu_elf::link(seed, options());
  ASSERT_TRUE(linked.has_value()) << linked.error().message();

  // Every byte of every object, set to a few telling values.
  for (std::size_t object = 0; object < seed.size(); ++object) {
    for (std::size_t at = 0; at < seed[object].size(); ++at) {
      const auto original = std::to_integer<unsigned>(seed[object][at]);
      // Four values per byte: both extremes, the high bit flipped and the next value up with wrap;
      // they may coincide for some bytes.
      for (const unsigned replacement : {0x00u, 0xFFu, original ^ 0x80u, (original + 1) & 0xFFu}) {
        Objects mutant = seed;
        mutant[object][at] = static_cast<std::byte>(replacement);
        expect_clean_outcome(mutant, "object " + std::to_string(object) + " byte " + std::to_string(at) + " = " +
                                         std::to_string(replacement));
      }
    }
  }

  // A bounded, repeatable run of mutants with a few random bytes each.
  std::uint32_t state = 0x2545F491;
  // Xorshift with shifts 13, 17 and 5; a nonzero start never reaches zero, and the fixed seed
  // makes every run mutate the same bytes.
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (int round = 0; round < 2000; ++round) {
    Objects mutant = seed;
    // One to four changes per mutant, each a random byte at a random position of a randomly chosen
    // object.
    const std::uint32_t changes = 1 + next() % 4;
    for (std::uint32_t i = 0; i < changes; ++i) {
      std::vector<std::byte>& object = mutant[next() % mutant.size()];
      object[next() % object.size()] = static_cast<std::byte>(next());
    }
    expect_clean_outcome(mutant, "round " + std::to_string(round));
  }
}

}  // namespace
