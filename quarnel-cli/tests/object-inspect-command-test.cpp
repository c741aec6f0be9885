// object-inspect: the pipeline called directly (its standard output captured)
// and the real executable end to end.
#include <gtest/gtest.h>

#include <string>

#include "commands.h"
#include "qtest/capture-stdout.h"
#include "qtest/elf-builder.h"
#include "qtest/process.h"
#include "qtest/temp-dir.h"

namespace quarnel {
namespace {

namespace elf = qtest::elf;

// A kernel with two functions, a data word, an external and relocations of types 4 and 1.
std::vector<std::byte> kernel_object() {
  qtest::ElfBuilder b;
  std::size_t text = b.add_text(".text", std::vector<std::byte>(12));
  std::size_t data = b.add_data(".data", std::vector<std::byte>(4));
  b.add_nobits(".bss", 16);
  b.add_symbol({.name = "kernel_main", .type = elf::kSttFunc, .shndx = static_cast<std::uint16_t>(text)});
  b.add_symbol({.name = "helper", .binding = elf::kStbLocal, .type = elf::kSttFunc,
                .shndx = static_cast<std::uint16_t>(text)});
  b.add_symbol({.name = "counter", .type = elf::kSttObject, .shndx = static_cast<std::uint16_t>(data)});
  b.add_symbol({.name = "tile_sync"});
  b.add_relocations({.target = text, .entries = {{0, 4, 4, 0}, {4, 3, 1, 0}, {8, 2, 4, -4}}});
  return b.build();
}

const std::string kKernelJson = R"({
  "architecture": "Dedovozu",
  "sections": [
    ".text",
    ".data",
    ".bss",
    ".rela.text",
    ".symtab",
    ".strtab",
    ".shstrtab"
  ],
  "defined_symbols": [
    "counter",
    "helper",
    "kernel_main"
  ],
  "undefined_symbols": [
    "tile_sync"
  ],
  "relocation_types": [
    1,
    4
  ]
}
)";

const std::string kEmptyJson = R"({
  "architecture": "Dedovozu",
  "sections": [
    ".shstrtab"
  ],
  "defined_symbols": [],
  "undefined_symbols": [],
  "relocation_types": []
}
)";

struct Captured {
  Result<void> result;
  std::string out;
};

// Runs the pipeline in this process and keeps what it printed.
Captured run_captured(const Path& path) {
  Result<void> result;
  std::string out = qtest::capture_stdout([&] { result = run_object_inspect(Command::ObjectInspect{path}); });
  return {std::move(result), std::move(out)};
}

TEST(ObjectInspectPipeline, PrintsTheSummaryAndOneLineFeed) {
  qtest::TempDir dir;
  Captured run = run_captured(dir.write("kernel.o", kernel_object()));
  ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
  EXPECT_EQ(run.out, kKernelJson);
}

TEST(ObjectInspectPipeline, EmptyListsAreWrittenAsBrackets) {
  qtest::TempDir dir;
  Captured run = run_captured(dir.write("empty.o", qtest::ElfBuilder().build()));
  ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
  EXPECT_EQ(run.out, kEmptyJson);
}

struct FailureCase {
  const char* name;
  std::vector<std::byte> bytes;
  std::string message;
  std::vector<std::string> causes;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const FailureCase kFailureCases[] = {
    {"EmptyFile", {}, "link error: kernel object is not little-endian ELF32", {}},
    {"ShorterThanAHeader", qtest::bytes_of("\x7F" "ELF\x01\x01\x01"), "link error: kernel object is not little-endian ELF32",
     {}},
    {"OtherMachine", qtest::ElfBuilder().machine(0x3E).build(), "link error: ELF machine 0x3e is not Dedovozu", {}},
    {"ReaderRejects", qtest::ElfBuilder().header(qtest::HeaderField::kShentsize, 0).build(),
     "object error: Invalid ELF section header entry size", {"Invalid ELF section header entry size"}},
};

class ObjectInspectFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ObjectInspectFailure, PassesTheInspectionErrorUpAndPrintsNothing) {
  qtest::TempDir dir;
  Captured run = run_captured(dir.write("bad.o", GetParam().bytes));
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().message(), GetParam().message);
  EXPECT_EQ(run.result.error().causes(), GetParam().causes);
  EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(All, ObjectInspectFailure, testing::ValuesIn(kFailureCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ObjectInspectPipeline, AnUnreadableFileIsReportedWithThePathAsGiven) {
  qtest::TempDir dir;
  Captured missing = run_captured(dir.file("missing.o"));
  ASSERT_FALSE(missing.result.has_value());
  EXPECT_EQ(missing.result.error().message(), "read " + dir.file("missing.o"));
  EXPECT_EQ(missing.result.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
  EXPECT_EQ(missing.out, "");

  Captured directory = run_captured(dir.path() + "/./\xFF");  // not UTF-8: shown as U+FFFD
  ASSERT_FALSE(directory.result.has_value());
  EXPECT_EQ(directory.result.error().message(), "read " + dir.path() + "/./\xEF\xBF\xBD");
}

TEST(ObjectInspectCommand, PrintsTheSummaryOfAKernelObject) {
  qtest::TempDir dir;
  std::string path = dir.write("kernel.o", kernel_object());
  for (int run = 0; run < 2; ++run) {  // inspecting twice gives the same bytes
    qtest::ProcessResult result = qtest::run_process({QUARNEL_BINARY, "object-inspect", path});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kKernelJson);
    EXPECT_EQ(result.err, "");
  }
}

TEST(ObjectInspectCommand, AMissingFileIsReportedWithTheRelativePath) {
  qtest::TempDir dir;
  qtest::ProcessOptions options;
  options.working_directory = dir.path();
  qtest::ProcessResult result = qtest::run_process({QUARNEL_BINARY, "object-inspect", "objects/missing.o"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: read objects/missing.o\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(ObjectInspectCommand, RejectedObjectsAreReported) {
  qtest::TempDir dir;
  struct Want {
    std::vector<std::byte> bytes;
    std::string err;
  };
  for (const Want& want : {Want{{}, "Error: link error: kernel object is not little-endian ELF32\n"},
                           Want{qtest::ElfBuilder().ident(6, 0).build(),
                                "Error: object error: Unsupported ELF header\n\nCaused by:\n    Unsupported ELF header\n"}}) {
    qtest::ProcessResult result = qtest::run_process({QUARNEL_BINARY, "object-inspect", dir.write("bad.o", want.bytes)});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, want.err);
  }
}

// `count` undefined symbols whose names all point at the one string `name`:
// a file of about 16 bytes per symbol whose summary is `count` copies of it.
std::vector<std::byte> shared_name_object(const std::string& name, std::size_t count) {
  qtest::ElfBuilder b;
  b.add_symbol({.name = name});
  for (std::size_t i = 1; i < count; ++i) {
    std::size_t index = b.add_symbol({});
    b.symbol(index, qtest::SymbolField::kName, 1);  // the first name, after the table's leading zero byte
  }
  return b.build();
}

// The output is the summary's own size again, and nothing more: the summary
// and its text, written into storage measured beforehand, are all that grows
// with it. A copy of either, or a JSON tree in between, would not fit.
TEST(ObjectInspectCommand, ASummaryOfOneSharedNameNeedsOnlyItselfAndItsText) {
  if (qtest::kAddressSanitizer) GTEST_SKIP() << "an address-space limit and AddressSanitizer do not mix";
  constexpr std::size_t kSymbols = 2000;
  std::string name;
  for (std::size_t i = 0; i < 20000; ++i) name.push_back(static_cast<char>('a' + i % 26));
  std::string want = "{\n  \"architecture\": \"Dedovozu\",\n  \"sections\": [\n    \".symtab\",\n"
                     "    \".strtab\",\n    \".shstrtab\"\n  ],\n  \"defined_symbols\": [],\n"
                     "  \"undefined_symbols\": [\n";
  for (std::size_t i = 0; i < kSymbols; ++i) want += "    \"" + name + (i + 1 < kSymbols ? "\",\n" : "\"\n");
  want += "  ],\n  \"relocation_types\": []\n}\n";
  ASSERT_GT(want.size(), std::size_t{40'000'000});

  qtest::TempDir dir;
  std::string path = dir.write("shared.o", shared_name_object(name, kSymbols));
  const std::uint64_t limit = want.size() * 22 / 10 + (std::uint64_t{32} << 20);
  qtest::ProcessResult result =
      qtest::run_process({QUARNEL_BINARY, "object-inspect", path}, {.address_space_limit = limit});
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out.size(), want.size());
  EXPECT_TRUE(result.out == want);  // not printed: forty megabytes
}

// A device without end is read until the memory runs out; that ends in the
// report, with the memory given back before it is written.
TEST(ObjectInspectCommand, AnEndlessFileIsReportedWhenTheMemoryRunsOut) {
  if (qtest::kAddressSanitizer) GTEST_SKIP() << "an address-space limit and AddressSanitizer do not mix";
  qtest::ProcessResult result =
      qtest::run_process({QUARNEL_BINARY, "object-inspect", "/dev/zero"}, {.address_space_limit = 1ull << 30});
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: read /dev/zero\n\nCaused by:\n    Cannot allocate memory (os error 12)\n");
}

}  // namespace
}  // namespace quarnel
