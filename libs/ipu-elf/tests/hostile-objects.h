// Objects that are small on disk but ask a careless reader for far more than
// their size, shared by the inspection and link tests that show each one
// costs only what it must.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "object_file/elf-file.h"
#include "qtest/elf-builder.h"

namespace ipu_elf::hostile {

inline constexpr std::uint32_t kWordRelocation = 4;  // stores a 32-bit value

// How far the address space of a child that inspects or links one of these
// objects may grow: they need well under a megabyte, a reader that holds all
// their relocations at once hundreds of megabytes.
inline constexpr std::uint64_t kAddressSpaceHeadroom = std::uint64_t{64} << 20;

// Four bytes of text (header index 1) defining the global function `main`,
// four bytes of data (header index 2) defining the global object `data`, and
// `copies` REL sections for the text that all cover the same `entries`
// records, each storing data's address in the text's first word:
// copies * entries relocations in about 8 * entries + 50 * copies bytes.
inline std::vector<std::byte> overlapping_relocations(std::size_t copies, std::size_t entries) {
  qtest::ElfBuilder b;
  const std::size_t text = b.add_text(".text", std::vector<std::byte>(4));
  const std::size_t data = b.add_data(".data", std::vector<std::byte>(4));
  b.add_symbol(
      {.name = "main", .type = qtest::elf::kSttFunc, .shndx = static_cast<std::uint16_t>(text)});
  const auto data_symbol = static_cast<std::uint32_t>(b.add_symbol(
      {.name = "data", .type = qtest::elf::kSttObject, .shndx = static_cast<std::uint16_t>(data)}));
  const std::size_t first = b.add_relocations(
      {.format = qtest::RelocationFormat::kRel,
       .target = text,
       .entries = std::vector<qtest::RelocationEntry>(
           entries, {.offset = 0, .symbol = data_symbol, .type = kWordRelocation})});
  std::vector<std::size_t> others;
  for (std::size_t i = 1; i < copies; ++i) {
    others.push_back(b.add_relocations({.format = qtest::RelocationFormat::kRel, .target = text}));
  }
  // Where the first section's records ended up is known once the file is built.
  const std::vector<std::byte> draft = b.build();
  auto file = object_file::File::parse(draft);
  const std::span<const std::byte> records = *file->section(first)->data();
  const auto offset = static_cast<std::uint64_t>(records.data() - draft.data());
  for (std::size_t index : others) {
    b.section_header(index, qtest::SectionField::kOffset, offset);
    b.section_header(index, qtest::SectionField::kSize, records.size());
  }
  return b.build();
}

// Four bytes of text (header index 1) defining the global function `main`,
// and `count` relocations that each store the address of the same undefined
// symbol, named `name`, in the text's first word.
inline std::vector<std::byte> references_to_one_name(const std::string& name, std::size_t count) {
  qtest::ElfBuilder b;
  const std::size_t text = b.add_text(".text", std::vector<std::byte>(4));
  b.add_symbol(
      {.name = "main", .type = qtest::elf::kSttFunc, .shndx = static_cast<std::uint16_t>(text)});
  const auto undefined = static_cast<std::uint32_t>(b.add_symbol({.name = name}));
  b.add_relocations({.target = text,
                     .entries = std::vector<qtest::RelocationEntry>(
                         count, {.offset = 0, .symbol = undefined, .type = kWordRelocation})});
  return b.build();
}

}  // namespace ipu_elf::hostile
