/*
 * Tests the object-link command, which links kernel objects into a flat image at a base address
 * and prints a one-line summary. It is tested both by calling run_object_link in this process and
 * by running the executable. Every test assembles the same two objects: main holds two 32-bit
 * words relocated against LIMIT and helper, and helper.o adds one word, so a successful link
 * yields 12 bytes. LIMIT is defined only through the command's symbol list, so a test that leaves
 * it out gets an undefined-symbol failure.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "qtest/assembler.h"
#include "qtest/capture-stdout.h"
#include "qtest/process.h"
#include "qtest/temp-dir.h"

namespace quarnel {
namespace {

// main (8 bytes at the base) patches LIMIT and helper's address; helper.o
// adds 4 bytes after it.
constexpr const char* kMainSource = R"(
  .text
  .p2align 2
  .globl main
main:
  .reloc ., R_386_PLT32, LIMIT
  .long 0
  .reloc ., R_386_PLT32, helper
  .long 0
)";
constexpr const char* kHelperSource = R"(
  .text
  .p2align 2
  .globl helper
helper:
  .long 0x55aa55aa
)";

// Assembled as 32-bit x86 (R_386_PLT32 is raw type 4, a 32-bit word), then
// relabelled as a Dedovozu object.
std::vector<std::byte> kernel_object(std::string_view source) {
  // The --32 flag makes the assembler emit ELF32 objects, so each relocated .long in kMainSource
  // is one 4-byte word.
  std::vector<std::byte> object = qtest::assemble(source, {"--32"});
  qtest::set_machine(object, 0xF8);
  return object;
}

// The two objects, written to dir as main.o and helper.o.
void write_objects(const qtest::TempDir& dir) {
  dir.write("main.o", kernel_object(kMainSource));
  dir.write("helper.o", kernel_object(kHelperSource));
}

// LIMIT = 2, helper = 0x4c008, then helper's word.
const std::string kImageWithLimit2("\x02\x00\x00\x00\x08\xc0\x04\x00\xaa\x55\xaa\x55", 12);

// The descriptors this process has open, by number.
std::set<std::string> open_descriptors() {
  std::set<std::string> fds;
  // The iterator's own descriptor is open during both snapshots, so it appears in each and cancels
  // out in the comparison.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(entry.path().filename().string());
  }
  return fds;
}

// File names resolve inside dir, with base 0x4C000 and entry main; symbol stays empty, so LIMIT is
// undefined unless the test supplies it.
Command::ObjectLink command_in(const qtest::TempDir& dir, std::vector<std::string> objects) {
  Command::ObjectLink command;
  for (const std::string& object : objects) command.objects.push_back(dir.file(object));
  command.output = dir.file("image.bin");
  command.base = 0x4C000;
  command.entry = "main";
  return command;
}

TEST(ObjectLinkCommand, WritesImageAndPrintsSummaryWithLastSymbolValue) {
  qtest::TempDir dir;
  write_objects(dir);
  Command::ObjectLink command = command_in(dir, {"main.o", "helper.o"});
  // LIMIT is given twice; the image starts with 02, so the last value wins, and the summary still
  // counts three symbols.
  command.symbol = {{"LIMIT", 1}, {"LIMIT", 2}};

  Result<void> result;
  std::set<std::string> before;
  std::set<std::string> after;
  // Both snapshots are taken inside the capture, so any descriptors capture_stdout holds appear in
  // each, and only descriptors the link leaves open would differ.
  const std::string out = qtest::capture_stdout([&] {
    before = open_descriptors();
    result = run_object_link(command);
    after = open_descriptors();
  });

  ASSERT_TRUE(result.has_value()) << result.error().message();
  // bytes=12 is main's 8 bytes plus helper's 4; entry equals base because main sits at offset 0.
  EXPECT_EQ(out, "base=0x4c000 entry=0x4c000 bytes=12 symbols=3\n");
  EXPECT_EQ(qtest::read_file(dir.file("image.bin")), kImageWithLimit2);
  EXPECT_EQ(after, before) << "every object and the image are closed again";
}

TEST(ObjectLinkCommand, UnreadableObjectIsReportedWithItsPathAndNothingIsWritten) {
  qtest::TempDir dir;
  write_objects(dir);
  // Paths show as typed, with bytes that are not UTF-8 replaced.
  Command::ObjectLink command = command_in(dir, {"main.o", "missing\xff.o"});
  command.symbol = {{"LIMIT", 2}};

  auto result = run_object_link(command);

  ASSERT_FALSE(result.has_value());
  // The \xFF byte comes back as EF BF BD, the UTF-8 encoding of U+FFFD.
  EXPECT_EQ(result.error().message(), "read " + dir.file("missing\xEF\xBF\xBD.o"));
  EXPECT_EQ(result.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
  // The read fails before any output is opened, so no image file appears.
  EXPECT_FALSE(qtest::file_exists(dir.file("image.bin")));
}

TEST(ObjectLinkCommand, LinkFailureLeavesExistingOutputUnchanged) {
  qtest::TempDir dir;
  write_objects(dir);
  dir.write("image.bin", std::string_view("previous image"));
  Command::ObjectLink command = command_in(dir, {"main.o", "helper.o"});  // LIMIT is not supplied

  auto result = run_object_link(command);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "link error: undefined symbol LIMIT");
  EXPECT_TRUE(result.error().causes().empty());
  EXPECT_EQ(qtest::read_file(dir.file("image.bin")), "previous image");
}

TEST(ObjectLinkCommand, ReaderFailureCarriesTheReaderTextAsCause) {
  qtest::TempDir dir;
  // Only the four magic bytes, too short for a header, so the object reader rejects the file; its
  // text is both the end of the message and the single cause.
  dir.write("short.o", std::string_view("\x7f" "ELF", 4));
  auto result = run_object_link(command_in(dir, {"short.o"}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "object error: Invalid ELF header size or alignment");
  EXPECT_EQ(result.error().causes(), std::vector<std::string>{"Invalid ELF header size or alignment"});
}

TEST(ObjectLinkCommand, UnwritableOutputIsTheBareSystemError) {
  qtest::TempDir dir;
  write_objects(dir);
  Command::ObjectLink command = command_in(dir, {"main.o", "helper.o"});
  command.symbol = {{"LIMIT", 2}};
  command.output = dir.file("no-such-directory/image.bin");

  Result<void> result;
  // Nothing reaches standard output, so the summary is printed only after the image is written.
  EXPECT_EQ(qtest::capture_stdout([&] { result = run_object_link(command); }), "");

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "No such file or directory (os error 2)");
  EXPECT_TRUE(result.error().causes().empty());
}

// The executable, end to end. Skipped while the command line cannot be parsed yet.
class ObjectLinkBinary : public testing::Test {
 protected:
  void SetUp() override {
    write_objects(dir_);
  }

  qtest::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), QUARNEL_BINARY);
    qtest::ProcessOptions options;
    // Running inside dir_ lets tests pass relative paths, which the error messages show as typed.
    options.working_directory = dir_.path();
    return qtest::run_process(args, options);
  }

  qtest::TempDir dir_;
};

TEST_F(ObjectLinkBinary, LinksAndPrintsSummary) {
  // Short -o form; the second --symbol, written in hex, overrides the first and gives the same
  // image as the in-process test.
  auto result = run({"object-link", "main.o", "helper.o", "-o", "image.bin", "--entry", "main", "--symbol",
                     "LIMIT=1", "--symbol", "LIMIT=0x2"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "base=0x4c000 entry=0x4c000 bytes=12 symbols=3\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(qtest::read_file(dir_.file("image.bin")), kImageWithLimit2);
}

TEST_F(ObjectLinkBinary, BaseOptionMovesImageAndEntry) {
  // With base 0x1000, helper lands at 0x1000 + 8 = 0x1008, stored little-endian as 08 10 00 00 in
  // the second word.
  auto result = run({"object-link", "main.o", "helper.o", "--output", "image.bin", "--entry", "main", "--base",
                     "0x1000", "--symbol", "LIMIT=2"});
  EXPECT_EQ(result.out, "base=0x1000 entry=0x1000 bytes=12 symbols=3\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(qtest::read_file(dir_.file("image.bin")),
            std::string("\x02\x00\x00\x00\x08\x10\x00\x00\xaa\x55\xaa\x55", 12));
}

TEST_F(ObjectLinkBinary, MissingObjectReportsReadWithTypedPath) {
  auto result = run({"object-link", "main.o", "b.o", "-o", "image.bin", "--entry", "main"});
  EXPECT_EQ(result.out, "");
  // The executable prints "Error: " plus the message, then a Caused by block with each cause
  // indented four spaces.
  EXPECT_EQ(result.err, "Error: read b.o\n\nCaused by:\n    No such file or directory (os error 2)\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(qtest::file_exists(dir_.file("image.bin")));
}

TEST_F(ObjectLinkBinary, LinkFailureKeepsPreviousOutput) {
  dir_.write("image.bin", std::string_view("previous image"));
  // LIMIT is also missing here, yet the reported failure is the missing entry symbol.
  auto result = run({"object-link", "main.o", "helper.o", "-o", "image.bin", "--entry", "start"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: link error: missing entry symbol start\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(qtest::read_file(dir_.file("image.bin")), "previous image");
}

}  // namespace
}  // namespace quarnel
