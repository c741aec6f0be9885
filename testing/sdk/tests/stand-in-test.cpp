// The stand-in tools' own contract: what they accept, and how they refuse.
#include <gtest/gtest.h>

#include "qtest/process.h"
#include "qtest/sdk.h"
#include "qtest/temp-dir.h"

namespace qtest {
namespace {

// Both tools live under the SDK root's bin directory.
std::string tilecc() { return sdk_root() + "/bin/tilecc"; }
std::string objdump() { return sdk_root() + "/bin/tile-objdump"; }

ProcessResult run_tool(std::vector<std::string> argv) {
  ProcessOptions options;
  // Both variables are removed from the child's environment, so one set by the outer environment
  // or a ScopedEnvironment cannot make the tools record calls or fail on purpose.
  options.env.emplace(sdk::kRecordVariable, std::nullopt);
  options.env.emplace(sdk::kFaultVariable, std::nullopt);
  return run_process(argv, options);
}

struct SourceCase {
  const char* name;
  const char* source;
  // The expected error text is the source path, a colon, then this, so each case starts at the
  // line number.
  const char* diagnostic;  // after "<source>:"
};

// Lets gtest print a failing parameter by its name instead of the raw bytes of the struct.
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

// Each diagnostic names the line that fails: in UnknownDirective the third line, ".bogus 1", gives
// "3: error: unknown directive '.bogus'".
const SourceCase kBadSources[] = {
    {"UnknownDirective", "# fine\n.section .text ax\n.bogus 1\n", "3: error: unknown directive '.bogus'\n"},
    {"DataOutsideSection", ".word 1\n", "1: error: no section has been started\n"},
    {"BadNumber", ".section .text ax\n.word 12z\n", "2: error: bad number '12z'\n"},
    {"ByteOutOfRange", ".section .text ax\n.byte 256\n", "2: error: value 256 is out of range -128..255\n"},
    {"DefinedTwice", ".section .text ax\nk:\nk:\n", "3: error: symbol 'k' is defined twice\n"},
    {"UnknownFlag", ".section .text aq\n", "1: error: unknown section flag 'q'\n"},
    {"DataInNoBits", ".section .bss aw nobits\n.word 1\n", "2: error: data in no-bits section '.bss'\n"},
    {"AlignNotPowerOfTwo", ".section .text ax\n.align 3\n", "2: error: alignment 3 is not a power of two\n"},
    {"RelocationTypeTooLarge", ".section .text ax\n.reloc 256 k\n", "2: error: value 256 is out of range 0..255\n"},
    {"AddendInRelSection", ".section .text ax\n.rel\n.reloc 4 k 8\n", "3: error: section '.text' stores no addends\n"},
    {"LocalNeverDefined", ".local k\n.section .text ax\n.reloc 4 k\n",
     "3: error: local symbol 'k' is never defined\n"},
    {"WrongOperandCount", ".section .text\n", "1: error: expected .section NAME FLAGS [progbits|nobits|note]\n"},
};

class BadSourceTest : public testing::TestWithParam<SourceCase> {};

// A rejected source must leave no output file behind, and nothing on standard output.
TEST_P(BadSourceTest, CompilerRejectsWithADiagnosticAndStatus1) {
  TempDir dir;
  std::string source = dir.write("k.tk", GetParam().source);
  ProcessResult result = run_tool({tilecc(), "--target", "ipu21", "-O2", source, "-o", dir.file("k.gp")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, source + ":" + GetParam().diagnostic);
  EXPECT_FALSE(file_exists(dir.file("k.gp")));
}

// Test names come from the case names, so every name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(All, BadSourceTest, testing::ValuesIn(kBadSources),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(StandInSdk, RefusesBadCommandLinesAndPrograms) {
  TempDir dir;
  std::string source = dir.write("k.tk", ".section .text ax\nk:\n.word 1\n");
  std::string gp = dir.file("k.gp");
  std::string not_program = dir.write("not.gp", "hello\n");
  // The good source is compiled first so the tile-objdump cases have a real program built for
  // ipu21.
  ASSERT_EQ(run_tool({tilecc(), "--target", "ipu21", source, "-o", gp}).status, 0);
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string err;
  } cases[] = {
      {{tilecc(), "--target", "ipu21", source}, 2, "usage: tilecc --target TARGET [FLAG...] SOURCE -o OUTPUT\n"},
      {{tilecc(), "--target", "ipu9", source, "-o", gp}, 1, "tilecc: error: unknown target 'ipu9'\n"},
      {{tilecc(), "--target", "ipu21", "stray", source, "-o", gp}, 1, "tilecc: error: unexpected input 'stray'\n"},
      {{tilecc(), "--target", "ipu21", dir.file("none.tk"), "-o", gp}, 1,
       "tilecc: error: cannot read '" + dir.file("none.tk") + "': No such file or directory\n"},
      {{objdump(), "dump", "ipu21", gp}, 2, "usage: tile-objdump extract|metadata TARGET PROGRAM\n"},
      {{objdump(), "extract", "ipu21", not_program}, 1, "tile-objdump: error: '" + not_program + "' is not a tile program\n"},
      {{objdump(), "metadata", "ipu9", gp}, 1,
       "tile-objdump: error: '" + gp + "' was built for 'ipu21', not 'ipu9'\n"},
  };
  for (const Case& c : cases) {
    // Failures are labelled with the second argument: "--target" for each tilecc case, the
    // subcommand for each tile-objdump case.
    SCOPED_TRACE(c.argv[1]);
    ProcessResult result = run_tool(c.argv);
    // Status 2 marks a bad command line, 1 a bad input; neither writes to standard output.
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(StandInSdk, DemoKernelCompilesAndItsObjectIsExtracted) {
  TempDir dir;
  std::string gp = dir.file("demo.gp");
  // Compiled with the same target and optimisation flag as the rejection tests.
  ASSERT_EQ(run_tool({tilecc(), "--target", "ipu21", "-O2", sdk_kernels_directory() + "/demo.tk", "-o", gp}).status, 0);
  ProcessResult object = run_tool({objdump(), "extract", "ipu21", gp});
  ASSERT_EQ(object.status, 0) << object.err;
  // ELF32, little-endian, identification version 1, relocatable, machine 0xF8.
  EXPECT_EQ(object.out.substr(0, 7), std::string("\x7f" "ELF\x01\x01\x01", 7));
  // Bytes 16 to 19 are e_type and e_machine, each 16 bits little-endian: 01 00 is type 1, f8 00 is
  // machine 0xF8.
  EXPECT_EQ(object.out.substr(16, 4), std::string("\x01\x00\xf8\x00", 4));
}

}  // namespace
}  // namespace qtest
