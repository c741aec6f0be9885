/*
 * Tests Toolchain::from_sdk and Toolchain::compile against the tools under qtest::sdk_root. Those
 * tools write each call to the file named by the record variable and fail as the fault variable
 * directs. compile runs tilecc to produce <name>.gp, then tile-objdump extract and metadata, whose
 * standard output becomes <name>.o and <name>.json. The tests pin exact argument lists, call
 * order, where a failure stops the chain and which files it leaves, and error wording. One test
 * links the compiled demo kernel and checks its relocated words.
 */
#include "ipu_elf/toolchain.h"

#include "ipu_elf/link.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "qtest/sdk.h"
#include "qtest/temp-dir.h"

namespace ipu_elf {
namespace {

// A minimal kernel with one type 4 relocation from .text to the word at data in .data.
constexpr const char* kKernelSource =
    ".section .text ax\n"
    ".global k\n"
    "k:\n"
    "  .word 1\n"
    "  .reloc 4 data\n"
    "  .word 0\n"
    ".section .data aw\n"
    "data:\n"
    "  .word 7\n";

// A trailing slash in the root does not double the separator, and relative roots and spaces pass
// through unchanged.
TEST(ToolchainFromSdk, PutsTheToolsUnderTheRootsBinDirectory) {
  struct Case {
    const char* root;
    const char* tilecc;
    const char* tile_objdump;
  } cases[] = {
      {"/opt/sdk", "/opt/sdk/bin/tilecc", "/opt/sdk/bin/tile-objdump"},
      {"/opt/sdk/", "/opt/sdk/bin/tilecc", "/opt/sdk/bin/tile-objdump"},
      {"sdk", "sdk/bin/tilecc", "sdk/bin/tile-objdump"},
      {"../a b", "../a b/bin/tilecc", "../a b/bin/tile-objdump"},
  };
  for (const Case& c : cases) {
    Toolchain toolchain = Toolchain::from_sdk(c.root);
    EXPECT_EQ(toolchain.tilecc.native(), c.tilecc);
    EXPECT_EQ(toolchain.tile_objdump.native(), c.tile_objdump);
    EXPECT_EQ(toolchain.target, "ipu21");
  }
}

// Each test records the tool calls it makes, starts without faults and has a
// kernel source in its own directory.
class CompileTest : public testing::Test {
 protected:
  // Every compile here names the kernel "k", so its outputs are k.gp, k.o and k.json under
  // output_directory.
  Result<KernelArtifact> compile(const std::string& output_directory, const std::vector<std::string>& flags = {}) {
    return Toolchain::from_sdk(qtest::sdk_root()).compile(source_, output_directory, "k", flags);
  }

  std::vector<std::vector<std::string>> recorded_argvs() {
    std::vector<std::vector<std::string>> argvs;
    for (auto& call : qtest::read_tool_calls(record_)) argvs.push_back(std::move(call.argv));
    return argvs;
  }

  // Members initialise in declaration order, so dir_ must precede source_ and record_, and record_
  // must precede record_env_, which is built from it.
  qtest::TempDir dir_;
  // The space in the file name checks that the path reaches tilecc as one argument; the name
  // without its extension reappears as the kernel name in k.json.
  std::string source_ = dir_.write("kernel source.tk", kKernelSource);
  std::string record_ = dir_.file("calls");
  qtest::ScopedEnvironment record_env_{qtest::sdk::kRecordVariable, record_};
  qtest::ScopedEnvironment fault_env_{qtest::sdk::kFaultVariable, std::nullopt};
  std::string tilecc_ = qtest::sdk_root() + "/bin/tilecc";
  std::string objdump_ = qtest::sdk_root() + "/bin/tile-objdump";
};

TEST_F(CompileTest, RunsTheThreeToolCommandsInOrderWithExactArguments) {
  std::string out = dir_.file("out");
  // The flags land verbatim between -O2 and the source, including "--", "-" and an argument with a
  // space, so nothing splits or interprets them.
  auto artifact = compile(out, {"-DN=4", "-g", "-DMSG=two words", "--", "-"});
  ASSERT_TRUE(artifact.has_value()) << artifact.error().message();

  EXPECT_EQ(artifact->gp, out + "/k.gp");
  EXPECT_EQ(artifact->object, out + "/k.o");
  EXPECT_EQ(artifact->metadata, out + "/k.json");
  std::vector<std::vector<std::string>> expected = {
      {tilecc_, "--target", "ipu21", "-O2", "-DN=4", "-g", "-DMSG=two words", "--", "-", source_, "-o",
       out + "/k.gp"},
      {objdump_, "extract", "ipu21", out + "/k.gp"},
      {objdump_, "metadata", "ipu21", out + "/k.gp"},
  };
  EXPECT_EQ(recorded_argvs(), expected);
  // The object tool's standard output went into the two files.
  EXPECT_TRUE(qtest::read_file(out + "/k.o").starts_with("\x7f" "ELF"));
  EXPECT_TRUE(qtest::read_file(out + "/k.json").starts_with("{\n  \"kernel\": \"kernel source\","));
}

TEST_F(CompileTest, GivesEveryToolTheDefaultBrokenPipeHandling) {
  // Value-initialised, so the mask and flags start empty. An ignored SIGPIPE is inherited across
  // exec, so each tool reports the default only if compile resets it for the child.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  auto artifact = compile(dir_.file("out"));
  ::sigaction(SIGPIPE, &previous, nullptr);

  ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
  auto calls = qtest::read_tool_calls(record_);
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) EXPECT_TRUE(call.broken_pipe_default) << call.argv[0];
}

TEST_F(CompileTest, CreatesMissingParentDirectoriesAndReusesExistingOnes) {
  std::string out = dir_.file("a/b/c");
  ASSERT_TRUE(compile(out).has_value());
  // A second run into the same directory overwrites the files of the first.
  dir_.write("a/b/c/k.o", std::string(100'000, 'x'));
  dir_.write("a/b/c/k.json", std::string(100'000, 'x'));
  ASSERT_TRUE(compile(out).has_value());
  EXPECT_TRUE(qtest::read_file(out + "/k.o").starts_with("\x7f" "ELF"));
  // Sizes under 100000 show the old files were truncated, not merely overwritten from their start.
  EXPECT_LT(qtest::read_file(out + "/k.o").size(), 100'000u);
  EXPECT_TRUE(qtest::read_file(out + "/k.json").starts_with("{"));
  EXPECT_LT(qtest::read_file(out + "/k.json").size(), 100'000u);
}

// A relative SDK root is resolved against the working directory when each tool starts.
TEST_F(CompileTest, AcceptsARelativeSdkRoot) {
  // Relative to the current working directory, which compile's tools must share for the path to
  // resolve.
  std::filesystem::path relative = std::filesystem::relative(qtest::sdk_root());
  ASSERT_TRUE(relative.is_relative());
  auto artifact = Toolchain::from_sdk(relative).compile(source_, dir_.file("out"), "k", {});
  ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
  auto argvs = recorded_argvs();
  ASSERT_EQ(argvs.size(), 3u);
  // argv[0] keeps the relative path as given rather than an absolute form of it.
  EXPECT_EQ(argvs[0][0], (relative / "bin" / "tilecc").native());
  EXPECT_EQ(argvs[1][0], (relative / "bin" / "tile-objdump").native());
}

// The demo kernel is what the demo script compiles and later links the way the
// runtime fixture does: at 0x4C014 with the entry quarnel_start.
TEST_F(CompileTest, DemoKernelCompilesAndLinksAtTheFixtureBase) {
  auto artifact = Toolchain::from_sdk(qtest::sdk_root())
                      .compile(qtest::sdk_kernels_directory() + "/demo.tk", dir_.file("out"), "demo", {});
  ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
  auto summary = artifact->inspect();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->defined_symbols, (std::vector<std::string>{"counter", "helper", "quarnel_start", "table"}));
  EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{4, 9}));

  std::string object = qtest::read_file(artifact->object);
  std::vector<std::vector<std::byte>> objects(1);
  for (char c : object) objects[0].push_back(static_cast<std::byte>(c));
  // With base 0x4C014 and one object, image byte i sits at address 0x4C014 + i.
  auto image = link(objects, LinkOptions{0x4C014, "quarnel_start", {}});
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->entry, 0x4C014u);
  // .text (20 bytes) at 0x4C014, .data (4) at 0x4C028, .rodata (16) at 0x4C02C.
  ASSERT_EQ(image->bytes.size(), 40u);
  // Reads the little-endian 32-bit word at a byte offset of the linked image.
  auto word = [&](size_t offset) {
    std::uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= std::to_integer<std::uint32_t>(image->bytes[offset + i]) << (8 * i);
    return value;
  };
  EXPECT_EQ(word(4), 0x4C028u);  // type 4: the counter's address
  EXPECT_EQ(word(8), 6u);        // type 9: the table, (0x4C02C - 0x4C014) / 4 words from the base
  // Offset 24 is 0x4C02C − 0x4C014, the start of .rodata.
  EXPECT_EQ(word(24), 1u);       // the table's first entry
}

struct FailureCase {
  const char* name;
  const char* fault;  // TILE_SDK_FAULT, or null
  std::string message;
  std::vector<std::string> causes;
  bool gp, object, metadata;  // which of out/k.{gp,o,json} exist afterwards
  // How many tool runs the record holds, which shows where the chain stopped.
  size_t tool_calls;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// A compiler failure leaves no file. An extract failure leaves k.gp and the k.o opened for its
// output, but no k.json; a metadata failure leaves all three. The last three cases fail only when
// the extracted object is checked. Truncating it to 19 bytes gives a Link error, while 20 bytes
// reach the ELF parser, whose message becomes the single cause.
const FailureCase kFailureCases[] = {
    {"CompilerExits", "tilecc=exit:1", "tool failed: tilecc exited with exit status: 1", {}, false, false, false, 1},
    {"CompilerKilled", "tilecc=signal:9", "tool failed: tilecc exited with signal: 9 (SIGKILL)", {}, false, false,
     false, 1},
    {"ExtractExits", "extract=exit:1", "tool failed: tile-objdump extract exited with exit status: 1", {}, true, true,
     false, 2},
    {"ExtractKilled", "extract=signal:15", "tool failed: tile-objdump extract exited with signal: 15 (SIGTERM)", {},
     true, true, false, 2},
    {"MetadataExits", "metadata=exit:4", "tool failed: tile-objdump metadata exited with exit status: 4", {}, true,
     true, true, 3},
    // Every tool succeeded, but the object is not a Dedovozu kernel object.
    {"OtherMachine", "extract=machine:0x3e", "link error: ELF machine 0x3e is not Dedovozu", {}, true, true, true, 3},
    {"NotElf32", "extract=truncate:19", "link error: kernel object is not little-endian ELF32", {}, true, true, true,
     3},
    {"CutShortObject", "extract=truncate:20", "object error: Invalid ELF header size or alignment",
     {"Invalid ELF header size or alignment"}, true, true, true, 3},
};

class CompileFailureTest : public CompileTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(CompileFailureTest, StopsAtTheFirstFailureAndLeavesWrittenFiles) {
  // Replaces, for this test, the fault-free setting the fixture made.
  qtest::ScopedEnvironment fault(qtest::sdk::kFaultVariable, GetParam().fault);
  std::string out = dir_.file("out");
  auto artifact = compile(out);
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().message(), GetParam().message);
  EXPECT_EQ(artifact.error().causes(), GetParam().causes);
  EXPECT_EQ(qtest::file_exists(out + "/k.gp"), GetParam().gp);
  EXPECT_EQ(qtest::file_exists(out + "/k.o"), GetParam().object);
  EXPECT_EQ(qtest::file_exists(out + "/k.json"), GetParam().metadata);
  EXPECT_EQ(recorded_argvs().size(), GetParam().tool_calls);
}

INSTANTIATE_TEST_SUITE_P(All, CompileFailureTest, testing::ValuesIn(kFailureCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(CompileTest, ReportsAMissingCompilerAsAnIoError) {
  // dir_ has no bin/tilecc, so starting the compiler fails with ENOENT; the output directory
  // already exists by then, but k.o does not.
  auto artifact = Toolchain::from_sdk(dir_.path()).compile(source_, dir_.file("out"), "k", {});
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().message(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(artifact.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("out")));
  EXPECT_FALSE(qtest::file_exists(dir_.file("out/k.o")));
}

TEST_F(CompileTest, ReportsABadSourceAsACompilerFailure) {
  std::string bad = dir_.write("bad.tk", ".section .text ax\n.bogus 1\n");
  auto artifact = Toolchain::from_sdk(qtest::sdk_root()).compile(bad, dir_.file("out"), "k", {});
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().message(), "tool failed: tilecc exited with exit status: 1");
}

TEST_F(CompileTest, ReportsOutputsThatCannotBeCreatedAsIoErrors) {
  dir_.write("file", "x");
  // A directory named k.o lets tilecc run but stops k.o from being opened for extract's output, so
  // that case records one call.
  ASSERT_EQ(::mkdir(dir_.file("taken").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(dir_.file("taken/k.o").c_str(), 0777), 0);
  // An existing file as the output directory fails with EEXIST, and a path through it fails with
  // ENOTDIR, both before any tool runs.
  struct Case {
    std::string output_directory;
    const char* message;
    size_t tool_calls;
  } cases[] = {
      {dir_.file("file"), "I/O error: File exists (os error 17)", 0},
      {dir_.file("file/sub/dir"), "I/O error: Not a directory (os error 20)", 0},
      {dir_.file("taken"), "I/O error: Is a directory (os error 21)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output_directory);
    // The fixture is shared by every loop pass, so the record is removed so that each case counts
    // only its own calls.
    std::filesystem::remove(record_);
    auto artifact = compile(c.output_directory);
    ASSERT_FALSE(artifact.has_value());
    EXPECT_EQ(artifact.error().message(), c.message);
    EXPECT_EQ(recorded_argvs().size(), c.tool_calls);
  }
}

}  // namespace
}  // namespace ipu_elf
