// Laying out the image: the contents of a compressed section that cannot have
// its placement's size are checked, never kept, so a few hundred kilobytes
// claiming gigabytes fail in bounded memory with the linker's own text.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ipu_elf/link.h"
#include "qtest/address-space.h"
#include "qtest/compression-bombs.h"
#include "qtest/elf-builder.h"

namespace {

namespace elf = qtest::elf;
using qtest::ElfBuilder;

// An object whose entry `main` starts a text section holding `contents` as stored.
std::vector<std::byte> object_with_text(std::string name, std::uint64_t flags, std::vector<std::byte> contents) {
  ElfBuilder b;
  std::size_t text = b.add_section({.name = std::move(name), .flags = elf::kShfAlloc | elf::kShfExecinstr | flags,
                                    .alignment = 4, .contents = std::move(contents)});
  b.add_symbol({.name = "main", .type = elf::kSttFunc, .shndx = static_cast<std::uint16_t>(text)});
  return b.build();
}

std::vector<std::byte> append(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct BombCase {
  const char* name;
  std::function<std::vector<std::byte>()> object;
};
void PrintTo(const BombCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint64_t kHeadroom = 16 << 20;       // far below what either section inflates to
constexpr std::uint32_t kZstdSize = 0xFFFFFFFF;     // the most an ELF32 compression header records
constexpr std::uint64_t kZlibMatches = 1u << 17;  // about 32 MiB

const BombCase kBombCases[] = {
    {"ZstdClaimingFourGibibytes",
     [] {
       return object_with_text(".text", elf::kShfCompressed,
                               append(qtest::compression_header32(elf::kCompressZstd, kZstdSize, 4),
                                      qtest::zstd_zeros(kZstdSize)));
     }},
    {"ZdebugZlibBomb",
     [] {
       std::vector<std::byte> stored = qtest::bytes_of("ZLIB");
       std::uint64_t size = qtest::zlib_zeros_size(kZlibMatches);
       for (int shift = 56; shift >= 0; shift -= 8) stored.push_back(static_cast<std::byte>(size >> shift));
       return object_with_text(".zdebug_text", 0, append(stored, qtest::zlib_zeros(kZlibMatches)));
     }},
};

class CompressedSectionBomb : public testing::TestWithParam<BombCase> {};

TEST_P(CompressedSectionBomb, FailsWithTheSizeMismatchInBoundedMemory) {
  if (!qtest::address_space_can_be_capped()) GTEST_SKIP() << "no address-space cap under AddressSanitizer";
  std::vector<std::vector<std::byte>> objects = {GetParam().object()};
  std::string outcome = qtest::run_with_address_space_headroom(kHeadroom, [&]() -> std::string {
    auto image = ipu_elf::link(objects, {.image_base = 0x4C000, .entry_symbol = "main", .externals = {}});
    return image ? "linked" : image.error().message();
  });
  EXPECT_EQ(outcome, "link error: section data size mismatch");
}

INSTANTIATE_TEST_SUITE_P(All, CompressedSectionBomb, testing::ValuesIn(kBombCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
