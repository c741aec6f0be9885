#include "ipu_elf/kernel-artifact.h"

#include <gtest/gtest.h>

#include "qtest/elf-builder.h"
#include "qtest/temp-dir.h"

namespace ipu_elf {
namespace {

TEST(KernelArtifact, InspectsTheObjectFile) {
  qtest::TempDir dir;
  qtest::ElfBuilder b;
  b.add_symbol({.name = "needed"});
  KernelArtifact artifact{dir.file("k.gp"), dir.write("k.o", b.build()), dir.file("k.json")};
  auto summary = artifact.inspect();
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->undefined_symbols, std::vector<std::string>{"needed"});
}

TEST(KernelArtifact, AMissingObjectFileIsAnIoError) {
  qtest::TempDir dir;
  KernelArtifact artifact{dir.file("k.gp"), dir.file("k.o"), dir.file("k.json")};
  auto summary = artifact.inspect();
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().kind(), ElfError::Kind::Io);
  EXPECT_EQ(summary.error().message(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(summary.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

TEST(KernelArtifact, ADirectoryCannotBeRead) {
  qtest::TempDir dir;
  KernelArtifact artifact{"", dir.path(), ""};
  auto summary = artifact.inspect();
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().message(), "I/O error: Is a directory (os error 21)");
}

TEST(KernelArtifact, AnObjectOfAnotherMachineIsALinkError) {
  qtest::TempDir dir;
  KernelArtifact artifact{"", dir.write("k.o", qtest::ElfBuilder().machine(0x3E).build()), ""};
  auto summary = artifact.inspect();
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().message(), "link error: ELF machine 0x3e is not Dedovozu");
}

}  // namespace
}  // namespace ipu_elf
