/*
 * Tests KernelArtifact::inspect, which reads the artifact's object file from disk and summarises
 * it. One test builds an object whose only symbol is undefined and checks that the summary reports
 * it. A table then checks the failures: a file that cannot be read gives an I/O error with the
 * system text as its cause, while a readable object of another machine gives a link error with no
 * causes.
 */
#include "ipu_elf/kernel-artifact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qtest/elf-builder.h"
#include "qtest/temp-dir.h"

namespace ipu_elf {
namespace {

TEST(KernelArtifact, InspectsTheObjectFile) {
  qtest::TempDir dir;
  qtest::ElfBuilder b;
  b.add_symbol({.name = "needed"});
  // dir.write returns the path it wrote, used here as the object path; the other two paths are not
  // created.
  KernelArtifact artifact{dir.file("k.gp"), dir.write("k.o", b.build()), dir.file("k.json")};
  auto summary = artifact.inspect();
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->undefined_symbols, std::vector<std::string>{"needed"});
}

// Failures of inspecting an artifact: reading its object file, then the object.
struct InspectFailureCase {
  const char* name;
  // The path of the artifact's object file, made inside a fresh directory.
  std::string (*object)(const qtest::TempDir& dir);
  ElfError::Kind kind;
  std::string message;
  std::vector<std::string> causes;
};
void PrintTo(const InspectFailureCase& c, std::ostream* os) { *os << c.name; }

// Captureless lambdas convert to the function pointer, so each case makes its file only when the
// test hands it a fresh directory.
const InspectFailureCase kInspectFailureCases[] = {
    {"MissingObjectFile",
     [](const qtest::TempDir& dir) { return dir.file("k.o"); },
     ElfError::Kind::Io,
     "I/O error: No such file or directory (os error 2)",
     {"No such file or directory (os error 2)"}},
    {"ObjectPathIsADirectory",
     [](const qtest::TempDir& dir) { return dir.path(); },
     ElfError::Kind::Io,
     "I/O error: Is a directory (os error 21)",
     {"Is a directory (os error 21)"}},
    {"ObjectOfAnotherMachine",
     [](const qtest::TempDir& dir) {
       return dir.write("k.o", qtest::ElfBuilder().machine(0x3E).build());
     },
     ElfError::Kind::Link,
     "link error: ELF machine 0x3e is not Dedovozu",
     {}},
};

class KernelArtifactInspectFailure : public testing::TestWithParam<InspectFailureCase> {};

TEST_P(KernelArtifactInspectFailure, ReportsWhyTheObjectFileCannotBeInspected) {
  qtest::TempDir dir;
  // The directory lives for the whole test, so the file made by the case stays in place while
  // inspect reads it.
  KernelArtifact artifact{dir.file("k.gp"), GetParam().object(dir), dir.file("k.json")};
  auto summary = artifact.inspect();
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().kind(), GetParam().kind);
  EXPECT_EQ(summary.error().message(), GetParam().message);
  EXPECT_EQ(summary.error().causes(), GetParam().causes);
}

INSTANTIATE_TEST_SUITE_P(All, KernelArtifactInspectFailure, testing::ValuesIn(kInspectFailureCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ipu_elf
