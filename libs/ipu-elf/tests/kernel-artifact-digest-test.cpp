/*
 * Tests KernelArtifact::digest, which returns the SHA-256 of the artifact's object file as a
 * Digest of bytes. The helpers turn a digest into lowercase hex and build an artifact that differs
 * only in its object path. The tests check known hash values and that each call reads the file as
 * it stands. They also check a million-byte file, and that an unreadable path gives an I/O error
 * carrying the system error.
 */
#include <gtest/gtest.h>

#include "ipu_elf/kernel-artifact.h"
#include "qtest/temp-dir.h"

namespace ipu_elf {
namespace {

// Writes each byte as two lowercase hex digits, high half first, so a byte 0xba becomes ba.
std::string hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::byte b : digest) {
    text += kDigits[std::to_integer<unsigned>(b) >> 4];
    text += kDigits[std::to_integer<unsigned>(b) & 0xF];
  }
  return text;
}

KernelArtifact artifact_with_object(const std::string& object) { return KernelArtifact{"k.gp", object, "k.json"}; }

// Published SHA-256 test vectors.
TEST(KernelArtifactDigest, HashesTheObjectFileAsItIsAtTheTimeOfTheCall) {
  qtest::TempDir dir;
  struct Case {
    const char* contents;
    const char* sha256;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  // One artifact serves all cases while the file is rewritten under it, so each digest must
  // reflect the contents at the time of the call.
  KernelArtifact artifact = artifact_with_object(dir.file("k.o"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    dir.write("k.o", c.contents);
    auto first = artifact.digest();
    auto second = artifact.digest();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(hex(*first), c.sha256);
    // Two calls on unchanged contents must give equal digests.
    EXPECT_EQ(*second, *first);
  }
}

TEST(KernelArtifactDigest, HashesAFileLargerThanOneRead) {
  qtest::TempDir dir;
  dir.write("k.o", std::string(1'000'000, 'a'));
  auto digest = artifact_with_object(dir.file("k.o")).digest();
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(hex(*digest), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(KernelArtifactDigest, FailsWithTheSystemErrorWhenTheObjectCannotBeRead) {
  qtest::TempDir dir;
  struct Case {
    std::string object;
    const char* message;
  } cases[] = {
      {dir.file("missing.o"), "I/O error: No such file or directory (os error 2)"},
      {dir.path(), "I/O error: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    auto digest = artifact_with_object(c.object).digest();
    ASSERT_FALSE(digest.has_value());
    EXPECT_EQ(digest.error().kind(), ElfError::Kind::Io);
    EXPECT_EQ(digest.error().message(), c.message);
  }
}

}  // namespace
}  // namespace ipu_elf
