// Sections: kinds, names, stored and inflated contents, and the relocations
// attached to them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include "object_file/elf-file.h"
#include "qtest/address-space.h"
#include "qtest/compression-bombs.h"
#include "qtest/elf-builder.h"

namespace {

using object_file::File;
using object_file::Relocation;
using object_file::RelocationTarget;
using object_file::SectionKind;
using qtest::ElfBuilder;
using qtest::RelocationFormat;
using qtest::SectionField;
using qtest::SectionSpec;
namespace elf = qtest::elf;

// Tests for object-file sections: each test builds a small ELF image with ElfBuilder, sometimes
// rewrites a section header field after layout so that it points outside the file, parses the
// image with File::parse, and checks one section's kind, name, stored bytes, inflated bytes or
// relocations. The parameterized suites draw their cases from tables, and each case type has a
// PrintTo that gives gtest the case name to print. Compression tests cover SHF_COMPRESSED and
// `.zdebug` sections: the bytes produced, the message for each rule that fails, size-only checks,
// and large streams read under an address-space cap. Relocation tests cover REL, RELA and CREL
// decoding, the link and info rules that attach a relocation section to its target, and the
// deduplicating walk of distinct_relocations.
std::vector<std::byte> to_vector(std::span<const std::byte> bytes) { return {bytes.begin(), bytes.end()}; }

// `a` is taken by value, so `b` is appended to that copy and returned; calls nest, as in `gnu`,
// which joins magic, size and stream this way.
std::vector<std::byte> concat(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One-letter aliases for the section flag bits, so that each row of the kind table fits on one
// line.
constexpr std::uint64_t kA = elf::kShfAlloc;
constexpr std::uint64_t kW = elf::kShfWrite;
constexpr std::uint64_t kX = elf::kShfExecinstr;
constexpr std::uint64_t kS = elf::kShfStrings;
constexpr std::uint64_t kT = elf::kShfTls;

struct KindCase {
  const char* name;
  std::uint32_t type;
  std::uint64_t flags;
  SectionKind want;
};
// gtest calls PrintTo to show a parameter in failure output; printing only the name keeps that
// output to one word.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

// Read top to bottom, the cases set a precedence: alloc with execinstr gives text whatever else is
// set, then TLS, then write, then alloc with strings, then alloc alone. Strings without alloc give
// "other strings", and no alloc otherwise gives other. NOBITS with TLS is uninitialized TLS even
// without alloc. Relocation, hash, dynamic, group, RELR and CREL types are metadata whatever their
// flags, and init_array falls through to kElf.
const KindCase kKindCases[] = {
    {"Text", elf::kShtProgbits, kA | kX, SectionKind::kText},
    {"TextBeatsEveryOtherFlag", elf::kShtProgbits, kA | kX | kW | kT | kS, SectionKind::kText},
    {"ThreadLocalData", elf::kShtProgbits, kA | kT | kW, SectionKind::kThreadLocalData},
    {"Data", elf::kShtProgbits, kA | kW | kS, SectionKind::kData},
    {"ReadOnlyStrings", elf::kShtProgbits, kA | kS, SectionKind::kReadOnlyStrings},
    {"ReadOnlyData", elf::kShtProgbits, kA, SectionKind::kReadOnlyData},
    {"OtherStrings", elf::kShtProgbits, kS | kW, SectionKind::kOtherStrings},
    {"OtherWithoutAlloc", elf::kShtProgbits, kX | kW | kT, SectionKind::kOther},
    {"UninitializedThreadLocal", elf::kShtNobits, kT, SectionKind::kUninitializedThreadLocalData},
    {"UninitializedData", elf::kShtNobits, kA | kW, SectionKind::kUninitializedData},
    {"Note", elf::kShtNote, kA, SectionKind::kNote},
    {"RelocationsAreMetadata", elf::kShtRela, 0, SectionKind::kMetadata},
    {"HashIsMetadata", 5, 0, SectionKind::kMetadata},
    {"DynamicIsMetadata", 6, kA | kW, SectionKind::kMetadata},
    {"GroupIsMetadata", 17, 0, SectionKind::kMetadata},
    {"RelrIsMetadata", 19, 0, SectionKind::kMetadata},
    {"CrelIsMetadata", elf::kShtCrel, 0, SectionKind::kMetadata},
    {"InitArrayIsRaw", 14, kA | kW, SectionKind::kElf},
};

class SectionKinds : public testing::TestWithParam<KindCase> {};

TEST_P(SectionKinds, FollowTypeAndFlags) {
  ElfBuilder b;
  // The spec has both one byte of contents and a nobits_size, so it is complete whichever type the
  // case picks; kind() must depend only on type and flags, and type() must return the raw type
  // unchanged.
  std::size_t index = b.add_section({.name = ".s", .type = GetParam().type, .flags = GetParam().flags,
                                     .contents = qtest::bytes_of({1}), .nobits_size = 4});
  std::vector<std::byte> bytes = b.build();
  auto file = File::parse(bytes);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto section = file->section(index);
  EXPECT_EQ(section->kind(), GetParam().want);
  EXPECT_EQ(section->type(), GetParam().type);
}

// The fourth argument names each instantiation after its case, so a failure reads as
// SectionKinds/Text rather than a number.
INSTANTIATE_TEST_SUITE_P(All, SectionKinds, testing::ValuesIn(kKindCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Index 0 is the null section, so the four added sections are 1 to 4. A failing name affects only
// that section: the parse as a whole still succeeds.
TEST(SectionNames, ReadableNamesAndTheTwoFailures) {
  ElfBuilder b;
  b.add_text(".text", {});
  b.add_text(".text", {});  // equal names are separate sections
  b.add_text("bad\xFF", {});
  b.add_text(".far", {});
  // The name offset of section 4 is rewritten to 0x10000, past the end of the name table, after
  // layout, so only name() sees the bad value.
  std::vector<std::byte> bytes = b.section_header(4, SectionField::kName, 0x10000).build();
  auto file = File::parse(bytes);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->section(1)->name().value(), ".text");
  EXPECT_EQ(file->section(2)->name().value(), ".text");
  EXPECT_EQ(file->section(3)->name().error().message(), "Non UTF-8 ELF section name");
  EXPECT_EQ(file->section(4)->name().error().message(), "Invalid ELF section name offset");
}

// The table of section names is made unreadable in two ways: retyped as NOBITS, so it has no file
// bytes, or given a size of 0x100000, beyond the file. Both must fail each name lookup with the
// offset message and still let the file parse.
TEST(SectionNames, ANameTableWithoutReadableBytesFailsEveryName) {
  for (auto [field, value] : {std::pair{SectionField::kType, std::uint64_t{elf::kShtNobits}},
                              std::pair{SectionField::kSize, std::uint64_t{0x100000}}}) {
    ElfBuilder b;
    b.add_text(".text", {});
    std::vector<std::byte> bytes = b.section_header(b.shstrtab_index(), field, value).build();
    auto file = File::parse(bytes);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(file->section(1)->name().error().message(), "Invalid ELF section name offset");
  }
}

TEST(SectionContents, SizeAndAlignmentAsStoredAndNobitsEmpty) {
  ElfBuilder b;
  // An alignment stored as 0 is returned as 0; alignment() reports the header value without
  // normalizing it.
  std::size_t text = b.add_text(".text", qtest::bytes_of({1, 2, 3}), 0);
  std::size_t bss = b.add_nobits(".bss", 64, 32);
  std::size_t far = b.add_data(".far", qtest::bytes_of({1, 2}));
  // The offset of `.far` moves past the end of the file, so its bytes cannot be read, while the
  // other sections stay readable.
  std::vector<std::byte> bytes = b.section_header(far, SectionField::kOffset, 0x10000).build();
  auto file = File::parse(bytes);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto text_section = file->section(text);
  EXPECT_EQ(text_section->alignment(), 0u);
  EXPECT_EQ(to_vector(text_section->data().value()), qtest::bytes_of({1, 2, 3}));
  auto bss_section = file->section(bss);
  EXPECT_EQ(bss_section->size(), 64u);
  EXPECT_EQ(bss_section->alignment(), 32u);
  // NOBITS reports its size of 64 from the header but has no file bytes, so both data() and
  // inflated_data() are empty rather than failing.
  EXPECT_TRUE(bss_section->data()->empty());
  EXPECT_TRUE(bss_section->inflated_data()->bytes().empty());
  // data() and inflated_data() fail with the same message, so an uncompressed section's inflated
  // read goes through the same range check.
  EXPECT_EQ(file->section(far)->data().error().message(), "Invalid ELF section size or offset");
  EXPECT_EQ(file->section(far)->inflated_data().error().message(), "Invalid ELF section size or offset");
}

// The uncompressed payload shared by the inflate and failure cases: 38 bytes, which also sets
// kPlainSize.
const std::vector<std::byte> kPlain = qtest::bytes_of("kernel bytes kernel bytes kernel bytes");

// `add` builds the section and returns its index; `want` is the bytes expected after inflation,
// and `owned` says whether inflated_data must hold a buffer of its own (decompressed) or borrow
// the file's bytes.
struct InflateCase {
  const char* name;
  std::function<std::size_t(ElfBuilder&)> add;
  std::vector<std::byte> want;
  bool owned;
};
void PrintTo(const InflateCase& c, std::ostream* os) { *os << c.name; }

// SHF_COMPRESSED is set but the contents are written verbatim, so the caller supplies the
// compression header and stream.
std::size_t add_raw_compressed(ElfBuilder& b, std::vector<std::byte> contents) {
  return b.add_section({.name = ".debug", .flags = elf::kShfCompressed, .alignment = 4, .contents = std::move(contents)});
}

// ZstdFrameAfterFrame needs the reader to carry on past the end of the first frame.
// ZdebugPrefixOnlyCountsAtTheStart has `.zdebug` inside the name but not at its start, so its
// "ZLIB" bytes are plain data and are borrowed.
const InflateCase kInflateCases[] = {
    {"Zlib", [](ElfBuilder& b) { return b.add_compressed_section({.name = ".debug", .contents = kPlain}, qtest::Compression::kZlib); },
     kPlain, true},
    {"Zstd", [](ElfBuilder& b) { return b.add_compressed_section({.name = ".debug", .contents = kPlain}, qtest::Compression::kZstd); },
     kPlain, true},
    {"ZstdFrameAfterFrame",
     [](ElfBuilder& b) {
       auto frames = concat(qtest::zstd_compress(qtest::bytes_of("first,")), qtest::zstd_compress(qtest::bytes_of("second")));
       // The 12 recorded is the length of "first,second", six bytes from each frame; a reader that
       // stopped after the first frame would come up six short.
       return add_raw_compressed(b, concat(qtest::compression_header32(elf::kCompressZstd, 12, 1), frames));
     },
     qtest::bytes_of("first,second"), true},
    {"ZlibEmpty",
     [](ElfBuilder& b) { return b.add_compressed_section({.name = ".debug", .contents = {}}, qtest::Compression::kZlib); },
     {}, true},
    {"GnuZdebug", [](ElfBuilder& b) { return b.add_gnu_compressed_section({.name = ".zdebug_info", .contents = kPlain}); },
     kPlain, true},
    {"ZdebugPrefixOnlyCountsAtTheStart",
     [](ElfBuilder& b) { return b.add_section({.name = ".x.zdebug_info", .contents = qtest::bytes_of("ZLIB")}); },
     qtest::bytes_of("ZLIB"), false},
    {"PlainIsBorrowed", [](ElfBuilder& b) { return b.add_data(".data", kPlain); }, kPlain, false},
};

class Inflate : public testing::TestWithParam<InflateCase> {};

// inflated_size() must give the length of `want` as well, for plain sections as much as for
// compressed ones.
TEST_P(Inflate, DeliversTheBytesBeforeCompression) {
  ElfBuilder b;
  std::size_t index = GetParam().add(b);
  std::vector<std::byte> bytes = b.build();
  auto file = File::parse(bytes);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto data = file->section(index)->inflated_data();
  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(to_vector(data->bytes()), GetParam().want);
  EXPECT_EQ(data->is_owned(), GetParam().owned);
  EXPECT_EQ(file->section(index)->inflated_size(), GetParam().want.size());
  // Asked for exactly that size, the same bytes come back; asked for any other, none.
  auto sized = file->section(index)->inflated_data_if_size(GetParam().want.size());
  ASSERT_TRUE(sized.has_value()) << sized.error().message();
  ASSERT_TRUE(sized->has_value());
  EXPECT_EQ(to_vector((*sized)->bytes()), GetParam().want);
  // For Zlib this asks for 39 bytes against the 38 recorded. The answer is a success holding no
  // data, not an error, and that holds for the borrowed plain cases too.
  auto other = file->section(index)->inflated_data_if_size(GetParam().want.size() + 1);
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_FALSE(other->has_value());
}

INSTANTIATE_TEST_SUITE_P(All, Inflate, testing::ValuesIn(kInflateCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A 32-bit compression header with the given type and uncompressed size; the failure table uses 1
// for zlib, 2 for zstd and 3 for a type no reader supports.
std::vector<std::byte> chdr(std::uint32_t type, std::uint32_t size) { return qtest::compression_header32(type, size, 1); }

// Builds the `.zdebug` layout: four magic bytes, then the caller's size bytes (eight, big-endian,
// in every case here), then the stream; `magic` is overridden only to test a wrong one.
std::vector<std::byte> gnu(std::vector<std::byte> size_be, std::vector<std::byte> rest, std::string_view magic = "ZLIB") {
  return concat(concat(qtest::bytes_of(magic), size_be), rest);
}

// `bytes` is a function so each case builds its file when the test runs rather than during static
// initialization.
struct InflateFailureCase {
  const char* name;
  std::function<std::vector<std::byte>()> bytes;  // the whole object; section 1 is the one read
  std::string want;
  // When the data is only checked against its recorded size, nothing of that
  // size is reserved, so a failure to reserve it cannot arise: null means `want`.
  const char* want_when_checked = nullptr;
};
void PrintTo(const InflateFailureCase& c, std::ostream* os) { *os << c.name; }

// Exactly one section is added, so it lands at index 1, the one InflateFailure reads.
std::vector<std::byte> with_section(SectionSpec spec) {
  ElfBuilder b;
  b.add_section(std::move(spec));
  return b.build();
}

std::vector<std::byte> compressed(std::vector<std::byte> contents) {
  return with_section({.name = ".debug", .flags = elf::kShfCompressed, .contents = std::move(contents)});
}

std::vector<std::byte> zdebug(std::vector<std::byte> contents) {
  return with_section({.name = ".zdebug_info", .contents = std::move(contents)});
}

// Built once and shared; cases record kPlainSize exactly or one off it, so the size checks are
// missed by a single byte.
const std::vector<std::byte> kZlibPlain = qtest::zlib_compress(kPlain);
const std::vector<std::byte> kZstdPlain = qtest::zstd_compress(kPlain);
const std::uint32_t kPlainSize = static_cast<std::uint32_t>(kPlain.size());

// The cases follow the order of the checks: section type, header range, header size, compression
// type, data range, decoding, then size. ZdebugSizeBeyondAnyHost shows the one split: inflating
// tries to reserve the recorded size and fails, while a size-only check never reserves and reports
// the mismatch. A zlib stream cut short reports a size mismatch, while zstd cut short reports
// corrupt data.
const InflateFailureCase kInflateFailureCases[] = {
    {"CompressedNobits",
     [] { return with_section({.name = ".debug", .type = elf::kShtNobits, .flags = elf::kShfCompressed, .nobits_size = 16}); },
     "Invalid ELF compressed section type"},
    {"CompressionHeaderPastEnd",
     [] {
       ElfBuilder b;
       b.add_section({.name = ".debug", .flags = elf::kShfCompressed, .contents = chdr(1, 0)});
       // Moving the offset to 0x10000 puts the compression header outside the file.
       return b.section_header(1, SectionField::kOffset, 0x10000).build();
     },
     "Invalid ELF compressed section offset"},
    {"SectionShorterThanItsHeader",
     [] {
       ElfBuilder b;
       b.add_section({.name = ".debug", .flags = elf::kShfCompressed, .contents = chdr(1, 0)});
       // Eleven bytes is one short of the 12-byte ELF32 compression header, which the next case
       // shows is enough to reach the type check.
       return b.section_header(1, SectionField::kSize, 11).build();
     },
     "Invalid ELF compressed section size"},
    {"SectionOfExactlyItsHeaderGoesOnToTheType", [] { return compressed(chdr(3, 0)); },
     "Unsupported ELF compression type"},
    {"UnknownCompressionType", [] { return compressed(concat(chdr(3, kPlainSize), kZlibPlain)); },
     "Unsupported ELF compression type"},
    {"CompressedDataPastEnd",
     [] {
       ElfBuilder b;
       b.add_section({.name = ".debug", .flags = elf::kShfCompressed, .contents = concat(chdr(1, kPlainSize), kZlibPlain)});
       // The header stays readable, but the compressed bytes after it now run 0x10000 bytes from
       // the section start, past the file.
       return b.section_header(1, SectionField::kSize, 0x10000).build();
     },
     "Invalid ELF section size or offset"},
    {"ZdebugNobits", [] { return with_section({.name = ".zdebug_info", .type = elf::kShtNobits, .nobits_size = 16}); },
     "Invalid ELF GNU compressed section type"},
    {"ZdebugTooShort", [] { return zdebug(qtest::bytes_of("ZLIB\0\0\0\0\0\0\0")); }, "GNU compressed section is too short"},
    {"ZdebugWrongMagic", [] { return zdebug(gnu(qtest::bytes_of({0, 0, 0, 0, 0, 0, 0, 38}), kZlibPlain, "ZLIX")); },
     "Invalid GNU compressed section header"},
    {"ZdebugSizeBeyondAnyHost",
     [] { return zdebug(gnu(qtest::bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), kZlibPlain)); },
     "Uncompressed data allocation failed", "Uncompressed data size does not match compression header"},
    {"ZlibGarbage", [] { return compressed(concat(chdr(1, kPlainSize), qtest::bytes_of("not zlib at all"))); },
     "Invalid zlib compressed data"},
    {"ZstdGarbage", [] { return compressed(concat(chdr(2, kPlainSize), qtest::bytes_of("not zstd at all"))); },
     "Invalid zstd compressed data"},
    {"ZstdCutShort",
     [] { return compressed(concat(chdr(2, kPlainSize), std::vector<std::byte>(kZstdPlain.begin(), kZstdPlain.end() - 3))); },
     "Invalid zstd compressed data"},
    {"ZlibLongerThanRecorded", [] { return compressed(concat(chdr(1, kPlainSize - 1), kZlibPlain)); },
     "Uncompressed data size does not match compression header"},
    {"ZlibShorterThanRecorded", [] { return compressed(concat(chdr(1, kPlainSize + 1), kZlibPlain)); },
     "Uncompressed data size does not match compression header"},
    {"ZlibCutShort",
     [] { return compressed(concat(chdr(1, kPlainSize), std::vector<std::byte>(kZlibPlain.begin(), kZlibPlain.end() - 6))); },
     "Uncompressed data size does not match compression header"},
    {"ZstdLongerThanRecorded", [] { return compressed(concat(chdr(2, kPlainSize - 1), kZstdPlain)); },
     "Uncompressed data size does not match compression header"},
    // The first block of 128 KiB already overflows the recorded size, by more
    // than one byte, and the second block is broken: the size is reported as
    // soon as the first block overflows, before the rest of the frame is decoded.
    {"ZstdLongerThanRecordedThenCorrupt",
     [] {
       std::vector<std::byte> frame = qtest::zstd_zeros(std::uint64_t{256} << 10);
       frame[10] |= std::byte{0x06};  // the second block's type: 3, which is reserved
       // The recorded size is 131072 - 16 = 131056, so the first 128 KiB block already overflows
       // it by 16 bytes.
       return compressed(concat(chdr(2, (128u << 10) - 16), frame));
     },
     "Uncompressed data size does not match compression header"},
    {"ZstdShorterThanRecorded", [] { return compressed(concat(chdr(2, kPlainSize + 1), kZstdPlain)); },
     "Uncompressed data size does not match compression header"},
    {"ZdebugSizeWrong", [] { return zdebug(gnu(qtest::bytes_of({0, 0, 0, 0, 0, 0, 0, 1}), kZlibPlain)); },
     "Uncompressed data size does not match compression header"},
};

class InflateFailure : public testing::TestWithParam<InflateFailureCase> {};

// Each case's file must still parse; only reading section 1 fails.
TEST_P(InflateFailure, ReportsTheRuleThatBroke) {
  std::vector<std::byte> bytes = GetParam().bytes();
  auto file = File::parse(bytes);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto data = file->section(1)->inflated_data();
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().message(), GetParam().want);
  // Asked for a size none of these sections records, the data is only checked, and fails the same way.
  auto checked = file->section(1)->inflated_data_if_size(std::uint64_t{1} << 40);
  ASSERT_FALSE(checked.has_value());
  // Null in want_when_checked means the checked read fails exactly as the full read did.
  EXPECT_EQ(checked.error().message(), GetParam().want_when_checked ? GetParam().want_when_checked : GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(All, InflateFailure, testing::ValuesIn(kInflateFailureCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The size is read from the header alone: a stream that cannot be inflated,
// or would not fill it, leaves it as recorded.
TEST(InflatedSize, IsWhatTheHeaderRecordsWithoutInflating) {
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    object_file::Result<std::uint64_t> want;
  };
  // 0xFFFFFFF0 is returned for garbage zlib, and all-ones for `.zdebug`, because only the header
  // is read. The unknown type still fails, because the header's type is checked.
  const Case cases[] = {
      {"ZlibGarbage", compressed(concat(chdr(1, 0xFFFFFFF0), qtest::bytes_of("not zlib at all"))), 0xFFFFFFF0},
      {"ZdebugBeyondAnyHost", zdebug(gnu(qtest::bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), kZlibPlain)),
       std::numeric_limits<std::uint64_t>::max()},
      {"UnknownCompressionType", compressed(concat(chdr(3, kPlainSize), kZlibPlain)),
       tl::unexpected(object_file::Error("Unsupported ELF compression type"))},
  };
  for (const Case& c : cases) {
    auto file = File::parse(c.bytes);
    ASSERT_TRUE(file.has_value()) << c.name << ": " << file.error().message();
    // The Result is compared whole, so a case expecting an error matches only that error.
    EXPECT_EQ(file->section(1)->inflated_size(), c.want) << c.name;
  }
}

struct BombCase {
  const char* name;
  std::function<std::size_t(ElfBuilder&)> add;
};
void PrintTo(const BombCase& c, std::ostream* os) { *os << c.name; }

// Far more than a child may take: keeping what these inflate to cannot fit.
constexpr std::uint64_t kHeadroom = 16 << 20;
// The zstd case records 1 GiB and its stream really inflates to 1 GiB of zeros, far beyond
// kHeadroom.
constexpr std::uint32_t kZstdBombSize = 1u << 30;
constexpr std::uint64_t kZlibBombMatches = 1u << 17;  // about 32 MiB

// In each case the recorded size is true to the stream, so only the size the caller asks for, the
// small stored size, can differ from it.
const BombCase kBombCases[] = {
    {"ZstdClaimingAGibibyte",
     [](ElfBuilder& b) {
       return add_raw_compressed(b, concat(chdr(elf::kCompressZstd, kZstdBombSize), qtest::zstd_zeros(kZstdBombSize)));
     }},
    {"ZdebugZlibBomb",
     [](ElfBuilder& b) {
       std::uint64_t size = qtest::zlib_zeros_size(kZlibBombMatches);
       std::vector<std::byte> size_be;
       // Writes the 64-bit size most significant byte first: the shift runs 56, 48, … 0, so 0x0102
       // becomes six zero bytes, then 0x01, 0x02.
       for (int shift = 56; shift >= 0; shift -= 8) size_be.push_back(static_cast<std::byte>(size >> shift));
       return b.add_section({.name = ".zdebug_info", .contents = gnu(size_be, qtest::zlib_zeros(kZlibBombMatches))});
     }},
};

class CompressionBomb : public testing::TestWithParam<BombCase> {};

TEST_P(CompressionBomb, IsCheckedInBoundedMemoryWhenItCannotHaveTheSizeWanted) {
  // The cap cannot be applied under AddressSanitizer, so the test is skipped there rather than run
  // without a bound.
  if (!qtest::address_space_can_be_capped()) GTEST_SKIP() << "no address-space cap under AddressSanitizer";
  ElfBuilder b;
  std::size_t index = GetParam().add(b);
  std::vector<std::byte> bytes = b.build();
  // Parsing and reading run under the address-space cap and report back a string. A reader that
  // kept the whole output would fail to allocate or die, and the outcome would not be "of another
  // size".
  std::string outcome = qtest::run_with_address_space_headroom(kHeadroom, [&]() -> std::string {
    auto file = File::parse(bytes);
    if (!file) return file.error().message();
    auto section = file->section(index);
    // The size a linker wants: the stored one, far below what the data inflates to.
    auto data = section->inflated_data_if_size(section->size());
    if (!data) return data.error().message();
    // The three outcomes are kept apart: an error message, a match that was kept, or a size that
    // differed.
    return *data ? "kept" : "of another size";
  });
  EXPECT_EQ(outcome, "of another size");
}

INSTANTIATE_TEST_SUITE_P(All, CompressionBomb, testing::ValuesIn(kBombCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Relocations.

std::vector<Relocation> relocations_of(const std::vector<std::byte>& bytes, std::size_t section) {
  auto file = File::parse(bytes);
  if (!file) {
    ADD_FAILURE() << file.error().message();
    return {};
  }
  return file->section(section)->relocations();
}

Relocation symbol_relocation(std::uint64_t offset, std::size_t symbol, std::uint32_t type, std::int64_t addend) {
  // The aggregate order is offset, target, addend, type; an absolute target always carries index
  // 0.
  return {offset, {RelocationTarget::Kind::kSymbol, symbol}, addend, type};
}

Relocation absolute_relocation(std::uint64_t offset, std::uint32_t type, std::int64_t addend) {
  return {offset, {RelocationTarget::Kind::kAbsolute, 0}, addend, type};
}

// A text section (index 1) whose bytes hold a non-zero word, and two symbols.
ElfBuilder text_with_symbols() {
  ElfBuilder b;
  b.add_text(".text", qtest::bytes_of({0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}));
  // Symbol index 0 is the null symbol, so `a` is 1 and `b` is 2; an entry naming symbol 0 decodes
  // as absolute.
  b.add_symbol({.name = "a", .type = elf::kSttFunc, .shndx = 1});
  b.add_symbol({.name = "b"});
  return b;
}

TEST(Relocations, RelHasAddendZeroAndRelaSignExtends) {
  ElfBuilder b = text_with_symbols();
  // Entries are given as {offset, symbol, type, addend}; the REL entry's addend is 0 because REL
  // has no addend field.
  b.add_relocations({.format = RelocationFormat::kRel, .target = 1, .entries = {{0, 2, 4, 0}}});
  b.add_relocations({.format = RelocationFormat::kRela, .target = 1,
                     .entries = {{4, 1, 1, static_cast<std::int32_t>(0xFFFFFFFC)}, {4, 0, 7, 0x7FFFFFFF}}});
  std::vector<Relocation> want = {symbol_relocation(0, 2, 4, 0), symbol_relocation(4, 1, 1, -4),
                                  absolute_relocation(4, 7, 0x7FFFFFFF)};
  EXPECT_EQ(relocations_of(b.build(), 1), want);
}

// ELF64 keeps the relocation type in the low 32 bits of r_info, so 0x1234 and 0xFFFFFFFF must come
// back whole in both byte orders.
TEST(Relocations, Elf64TypesKeepAllThirtyTwoBits) {
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    ElfBuilder b = text_with_symbols();
    b.elf64();
    if (big_endian) b.big_endian();
    b.add_relocations({.format = RelocationFormat::kRela, .target = 1, .entries = {{0, 1, 0x1234, 8}}});
    b.add_relocations({.format = RelocationFormat::kRel, .target = 1, .entries = {{4, 2, 0xFFFFFFFF, 0}}});
    std::vector<Relocation> want = {symbol_relocation(0, 1, 0x1234, 8), symbol_relocation(4, 2, 0xFFFFFFFF, 0)};
    EXPECT_EQ(relocations_of(b.build(), 1), want);
  }
}

// The first section is linked to section 0 although a symbol table exists, and the second names
// target 0; neither attaches, so only the REL entry reaches section 1.
TEST(Relocations, AttachOnlyWhenLinkedToTheSymbolTableAndNamingATarget) {
  ElfBuilder b = text_with_symbols();
  b.add_relocations({.format = RelocationFormat::kRela, .target = 1, .entries = {{0, 1, 1, 0}}, .link = 0});
  b.add_relocations({.format = RelocationFormat::kRela, .target = 0, .entries = {{0, 1, 2, 0}}});
  b.add_relocations({.format = RelocationFormat::kRel, .target = 1, .entries = {{0, 1, 3, 0}}});
  EXPECT_EQ(relocations_of(b.build(), 1), std::vector<Relocation>{symbol_relocation(0, 1, 3, 0)});
}

// With no symbol table, a link of 0 is accepted and symbol 0 gives an absolute relocation.
TEST(Relocations, WithoutASymbolTableSectionsLinkedToZeroAttach) {
  ElfBuilder b;
  b.add_text(".text", qtest::bytes_of({0, 0, 0, 0}));
  b.add_relocations({.format = RelocationFormat::kRela, .target = 1, .entries = {{0, 0, 5, 8}}});
  EXPECT_EQ(relocations_of(b.build(), 1), std::vector<Relocation>{absolute_relocation(0, 5, 8)});
}

// Three sections of different formats for section 1 are joined in header order. The one for
// section 3 shows only under that section.
TEST(Relocations, SeveralSectionsForOneTargetReadInHeaderOrder) {
  ElfBuilder b = text_with_symbols();
  b.add_relocations({.format = RelocationFormat::kRel, .target = 1, .entries = {{0, 1, 1, 0}, {1, 1, 2, 0}}});
  b.add_data(".data", qtest::bytes_of({0, 0, 0, 0}));
  b.add_relocations({.format = RelocationFormat::kCrel, .target = 1, .entries = {{2, 2, 3, 5}}});
  b.add_relocations({.format = RelocationFormat::kRela, .target = 1, .entries = {{3, 1, 4, -1}}});
  b.add_relocations({.format = RelocationFormat::kRela, .target = 3, .entries = {{0, 1, 9, 0}}});
  std::vector<std::byte> bytes = b.build();
  std::vector<Relocation> want = {symbol_relocation(0, 1, 1, 0), symbol_relocation(1, 1, 2, 0),
                                  symbol_relocation(2, 2, 3, 5), symbol_relocation(3, 1, 4, -1)};
  EXPECT_EQ(relocations_of(bytes, 1), want);
  EXPECT_EQ(relocations_of(bytes, 3), std::vector<Relocation>{symbol_relocation(0, 1, 9, 0)});
}

TEST(Relocations, AnUnreadableSectionIsSkippedAndTheNextStillRead) {
  ElfBuilder b = text_with_symbols();
  // The RELA section's offset goes past the file, and the CREL section is cut to one byte. Both
  // yield nothing, with no error raised, and the REL section after them is still read.
  std::size_t broken = b.add_relocations({.format = RelocationFormat::kRela, .target = 1, .entries = {{0, 1, 1, 0}}});
  b.add_relocations({.format = RelocationFormat::kCrel, .target = 1, .entries = {{0, 1, 1, 0}}});
  b.add_relocations({.format = RelocationFormat::kRel, .target = 1, .entries = {{4, 2, 2, 0}}});
  b.section_header(broken, SectionField::kOffset, 0x10000);
  b.section_header(broken + 1, SectionField::kSize, 1);  // a CREL stream cut after its header
  EXPECT_EQ(relocations_of(b.build(), 1), std::vector<Relocation>{symbol_relocation(4, 2, 2, 0)});
}

// CREL streams written out by hand from the format's definition.
struct CrelCase {
  const char* name;
  std::vector<std::byte> stream;
  std::vector<Relocation> want;
};
void PrintTo(const CrelCase& c, std::ostream* os) { *os << c.name; }

// Each malformed stream yields no relocations at all, not the entries decoded before the fault, as
// CutShort shows.
const CrelCase kCrelCases[] = {
    // Header 3*8+4: addends, shift 0. The first entry's offset delta 0x10 does not fit
    // beside three flag bits, so it continues as ULEB128 1 (<< 4).
    {"WithAddends",
     qtest::bytes_of({0x1C, 0x87, 0x01, 0x01, 0x04, 0x7C, 0x20, 0xE7, 0x1E, 0x02, 0x7D, 0x04}),
     {symbol_relocation(0x10, 1, 4, -4), symbol_relocation(0x14, 1, 4, -4), symbol_relocation(0x200, 3, 1, 0)}},
    // Header 2*8+2: no addends, offsets in units of 4.
    {"ShiftedWithoutAddends", qtest::bytes_of({0x12, 0x0B, 0x02, 0x03, 0x04}),
     {symbol_relocation(0x8, 2, 3, 0), symbol_relocation(0xC, 2, 3, 0)}},
    // Without addends, flag 4 is an offset bit.
    {"AddendFlagIsAnOffsetBitWithoutAddends", qtest::bytes_of({0x08, 0x04}), {absolute_relocation(1, 0, 0)}},
    // Addends are running sums of the class's width: in ELF32, one past
    // 0x7FFFFFFF is the lowest 32-bit value, not 2^31.
    {"Elf32AddendWraps", qtest::bytes_of({0x14, 0x07, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x24, 0x01}),
     {symbol_relocation(0, 1, 1, 0x7FFFFFFF), symbol_relocation(4, 1, 1, -0x80000000LL)}},
    {"Empty", qtest::bytes_of({0x04}), {}},
    {"CutShort", qtest::bytes_of({0x1C, 0x87}), {}},
    {"CountBeyondTheData", qtest::bytes_of({0xF8, 0xFF, 0x07, 0x00}), {}},
    // A symbol delta whose tenth byte puts bits beyond 64.
    {"NumberTooBig", qtest::bytes_of({0x0C, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03}), {}},
    {"OffsetTooBig", qtest::bytes_of({0x0C, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), {}},
};

class Crel : public testing::TestWithParam<CrelCase> {};

TEST_P(Crel, DecodesTheCompactStream) {
  ElfBuilder b = text_with_symbols();
  // info 1 makes the hand-written stream apply to the text section.
  b.add_section({.name = ".crel.text", .type = elf::kShtCrel, .contents = GetParam().stream,
                 .link = static_cast<std::uint32_t>(b.symtab_index() + 1), .info = 1});
  EXPECT_EQ(relocations_of(b.build(), 1), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(All, Crel, testing::ValuesIn(kCrelCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Entries with i % 3 == 0 name symbol 0 and so are absolute. Types run i % 256, and addends run
// -150 to 149 except in REL. For example, i = 4 gives offset 16, symbol 1, type 4, addend -146.
// `want` gathers all three formats in the order they are added.
TEST(Relocations, ManyEntriesReadInOrderInEveryClassAndByteOrder) {
  // More entries per section than one batch of the reader holds, in three
  // sections of different formats read one after the other.
  for (const bool elf64 : {false, true}) {
    for (const bool big_endian : {false, true}) {
      SCOPED_TRACE(std::string(elf64 ? "ELF64" : "ELF32") + (big_endian ? " big-endian" : " little-endian"));
      ElfBuilder b = text_with_symbols();
      if (elf64) b.elf64();
      if (big_endian) b.big_endian();
      std::vector<Relocation> want;
      for (const RelocationFormat format : {RelocationFormat::kRel, RelocationFormat::kCrel, RelocationFormat::kRela}) {
        std::vector<qtest::RelocationEntry> entries;
        for (std::uint32_t i = 0; i < 300; ++i) {
          const std::int64_t addend = format == RelocationFormat::kRel ? 0 : std::int64_t{i} - 150;
          entries.push_back({std::uint64_t{i} * 4, i % 3, i % 256, addend});
          want.push_back(i % 3 == 0 ? absolute_relocation(std::uint64_t{i} * 4, i % 256, addend)
                                    : symbol_relocation(std::uint64_t{i} * 4, i % 3, i % 256, addend));
        }
        b.add_relocations({.format = format, .target = 1, .entries = entries});
      }
      EXPECT_EQ(relocations_of(b.build(), 1), want);
    }
  }
}

// Distinct relocations: six REL records in one section for the text, and
// relocation sections whose headers describe windows over those bytes (or
// over a CREL section's), in a format of their own.
struct Window {
  RelocationFormat format;
  bool over_crel;       // over the CREL section's bytes instead of the REL records'
  std::uint64_t begin;  // bytes from the start of those
  std::uint64_t size;        // 0: as long as the section it lies over, and `past_end` more
  std::uint64_t past_end = 0;
};

struct DistinctCase {
  const char* name;
  std::vector<Window> windows;
  std::size_t distinct;  // relocations in every section together, each record counted once
};
void PrintTo(const DistinctCase& c, std::ostream* os) { *os << c.name; }

// Eight bytes: a 32-bit r_offset and a 32-bit r_info.
constexpr std::uint64_t kRecord = 8;  // a REL32 record

// Six REL and two CREL relocations give the base of 6 + 2. A window adds only records that decode
// differently from those already seen. A misaligned window at byte 4, or RELA over REL bytes,
// gives two new ones. Partial records, a CREL stream cut short, and streams that start at the same
// byte add nothing.
const DistinctCase kDistinctCases[] = {
    {"NoWindows", {}, 6 + 2},
    {"SlidingWindowsReadEachRecordOnce",
     {{RelocationFormat::kRel, false, 0, 3 * kRecord},
      {RelocationFormat::kRel, false, kRecord, 3 * kRecord},
      {RelocationFormat::kRel, false, 2 * kRecord, 3 * kRecord},
      {RelocationFormat::kRel, false, 3 * kRecord, 3 * kRecord}},
     6 + 2},
    {"APartRecordAddsNothing", {{RelocationFormat::kRel, false, kRecord, kRecord + 5}}, 6 + 2},
    {"RecordsOutOfStepAreOthers", {{RelocationFormat::kRel, false, 4, 2 * kRecord}}, 6 + 2 + 2},
    {"OtherFormatsAreOthers", {{RelocationFormat::kRela, false, 0, 24}}, 6 + 2 + 2},
    {"EqualCrelStreamsReadOnce", {{RelocationFormat::kCrel, true, 0, 0}}, 6 + 2},
    {"CutShortCrelStreamAddsNothing", {{RelocationFormat::kCrel, true, 0, 2}}, 6 + 2},
    {"CrelStreamsFromOneByteReadOnce",
     {{RelocationFormat::kCrel, true, 0, 0, 1}, {RelocationFormat::kCrel, true, 0, 0, 3}, {RelocationFormat::kCrel, true, 0, 2}},
     6 + 2},
};

// Relocations become tuples so they can be sorted and compared whatever order they were produced
// in; a missing elf_type becomes ~0u.
std::vector<std::tuple<std::uint64_t, int, std::size_t, std::int64_t, std::uint32_t>> sorted_values(
    const std::vector<Relocation>& relocations) {
  std::vector<std::tuple<std::uint64_t, int, std::size_t, std::int64_t, std::uint32_t>> values;
  for (const Relocation& r : relocations) {
    values.emplace_back(r.offset, static_cast<int>(r.target.kind), r.target.index, r.addend, r.elf_type.value_or(~0u));
  }
  std::sort(values.begin(), values.end());
  return values;
}

class DistinctRelocations : public testing::TestWithParam<DistinctCase> {};

TEST_P(DistinctRelocations, ReadEachRecordOnceAndNoOther) {
  ElfBuilder b = text_with_symbols();
  std::vector<qtest::RelocationEntry> records;
  // Offsets 0x100 to 0x105, symbols alternating 1 and 2, types 1 to 6.
  for (std::uint32_t i = 0; i < 6; ++i) records.push_back({0x100 + i, 1 + i % 2, 1 + i, 0});
  const std::size_t table = b.add_relocations({.format = RelocationFormat::kRel, .target = 1, .entries = records});
  const std::size_t crel = b.add_relocations(
      {.format = RelocationFormat::kCrel, .target = 1, .entries = {{0x200, 1, 7, 0}, {0x204, 2, 8, 0}}});
  std::vector<std::size_t> windows;
  for (const Window& window : GetParam().windows) {
    // Window sections are added empty; their offset and size are rewritten once the draft shows
    // where the bytes lie.
    windows.push_back(b.add_relocations({.format = window.format, .target = 1}));
  }
  // Where the REL records and the CREL stream lie is known once the file is built.
  const std::vector<std::byte> draft = b.build();
  auto draft_file = File::parse(draft);
  ASSERT_TRUE(draft_file.has_value()) << draft_file.error().message();
  const auto offset_of = [&](std::size_t section) {
    // data() borrows the draft's bytes, so the pointer difference is the section's file offset.
    return static_cast<std::uint64_t>(draft_file->section(section)->data()->data() - draft.data());
  };
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const Window& window = GetParam().windows[i];
    const std::size_t over = window.over_crel ? crel : table;
    // A size of 0 means the whole section it lies over, plus past_end bytes beyond it.
    const std::uint64_t size = window.size == 0 ? draft_file->section(over)->size() + window.past_end : window.size;
    b.section_header(windows[i], SectionField::kOffset, offset_of(over) + window.begin);
    b.section_header(windows[i], SectionField::kSize, size);
  }
  const std::vector<std::byte> bytes = b.build();
  auto file = File::parse(bytes);
  ASSERT_TRUE(file.has_value()) << file.error().message();

  std::vector<Relocation> every;
  // `every` holds each section's relocations with repeats. Sorted and deduplicated, it must equal
  // the distinct walk, and the walk must have the case's count.
  for (const object_file::Section& section : file->sections()) {
    for (const Relocation& relocation : section.relocations()) every.push_back(relocation);
  }
  std::vector<Relocation> distinct;
  // Returning true lets for_each go on to the next relocation.
  file->distinct_relocations().for_each([&](const Relocation& relocation) {
    distinct.push_back(relocation);
    return true;
  });
  auto every_value = sorted_values(every);
  every_value.erase(std::unique(every_value.begin(), every_value.end()), every_value.end());
  EXPECT_EQ(sorted_values(distinct), every_value);
  EXPECT_EQ(distinct.size(), GetParam().distinct);
}

INSTANTIATE_TEST_SUITE_P(All, DistinctRelocations, testing::ValuesIn(kDistinctCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Without addends, bit 2 of an entry's first byte is an offset bit: a delta
// of 1 sets it, and no addend follows.
TEST(Crel, OffsetDeltasRoundTripThroughTheBuilderWithoutAddends) {
  // With crel_addends false, each entry is one offset step past the last, and none carries an
  // addend.
  ElfBuilder b = text_with_symbols();
  b.add_relocations({.format = RelocationFormat::kCrel, .target = 1,
                     .entries = {{0, 1, 4, 0}, {1, 1, 4, 0}, {2, 1, 4, 0}}, .crel_addends = false});
  const std::vector<Relocation> want = {symbol_relocation(0, 1, 4, 0), symbol_relocation(1, 1, 4, 0),
                                        symbol_relocation(2, 1, 4, 0)};
  EXPECT_EQ(relocations_of(b.build(), 1), want);
}

TEST(Crel, LargeDeltasRoundTripThroughTheBuilder) {
  ElfBuilder b = text_with_symbols();
  // The offset falls from 0xFFFFFFF0 back to 0x10, and the addend swings from the lowest 32-bit
  // value to the highest. The symbol and type change between entries, and the last offset repeats.
  std::vector<qtest::RelocationEntry> entries = {
      {0xFFFFFFF0, 2, 255, -0x80000000LL}, {0x10, 1, 0, 0x7FFFFFFF}, {0x10, 2, 17, 0}};
  b.add_relocations({.format = RelocationFormat::kCrel, .target = 1, .entries = entries});
  std::vector<Relocation> want = {symbol_relocation(0xFFFFFFF0, 2, 255, -0x80000000LL),
                                  symbol_relocation(0x10, 1, 0, 0x7FFFFFFF), symbol_relocation(0x10, 2, 17, 0)};
  EXPECT_EQ(relocations_of(b.build(), 1), want);
}

}  // namespace
