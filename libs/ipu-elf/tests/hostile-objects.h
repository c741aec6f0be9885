// Objects that are small on disk but ask a careless reader for far more than
// their size, shared by the inspection and link tests that show each one
// costs only what it must.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qtest/elf-builder.h"
#include "qtest/sliding-relocations.h"

namespace ipu_elf::hostile {

// How far the address space of a child that inspects or links one of these
// objects may grow: they need well under a megabyte, a reader that holds all
// their relocations at once hundreds of megabytes.
inline constexpr std::uint64_t kAddressSpaceHeadroom = std::uint64_t{64} << 20;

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
                         count, {.offset = 0, .symbol = undefined, .type = qtest::kWordRelocationType})});
  return b.build();
}

}  // namespace ipu_elf::hostile
