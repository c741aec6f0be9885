/*
 * Builds an ELF image whose relocation sections overlap inside one table. A single REL table
 * against .text holds identical records, each relocating offset 0 by the `data` symbol. Each
 * further REL section is added empty, and its header is then pointed into that table: `k * step`
 * records in, `window` records long.
 */
#include "qtest/sliding-relocations.h"

#include "qtest/elf-builder.h"

namespace qtest {

std::vector<std::byte> sliding_relocations(std::size_t sections, std::size_t window, std::size_t step) {
  constexpr std::uint64_t kRecordSize = 8;  // a REL32 record
  ElfBuilder b;
  const std::size_t text = b.add_text(".text", std::vector<std::byte>(4));
  const std::size_t data = b.add_data(".data", std::vector<std::byte>(4));
  b.add_symbol({.name = "main", .type = elf::kSttFunc, .shndx = static_cast<std::uint16_t>(text)});
  const auto data_symbol = static_cast<std::uint32_t>(
      b.add_symbol({.name = "data", .type = elf::kSttObject, .shndx = static_cast<std::uint16_t>(data)}));
  // The table must cover the last window, which ends at step*(sections-1)+window records. For
  // example, 3 sections, window 4 and step 2 give 8 records, with windows at records 2–5 and 4–7.
  // Zero sections gives an empty table.
  const std::size_t records = sections == 0 ? 0 : window + step * (sections - 1);
  const std::size_t table = b.add_relocations(
      {.format = RelocationFormat::kRel,
       .target = text,
       .entries = std::vector<RelocationEntry>(records, {.offset = 0, .symbol = data_symbol, .type = kWordRelocationType})});
  std::vector<std::size_t> windows;
  for (std::size_t k = 1; k < sections; ++k) {
    windows.push_back(b.add_relocations({.format = RelocationFormat::kRel, .target = text}));
  }
  const std::uint64_t offset = b.contents_offset(table);
  for (std::size_t k = 1; k < sections; ++k) {
    // Each size and offset counts records of kRecordSize bytes, so window k starts k*step*8 bytes
    // into the first table's contents.
    b.section_header(windows[k - 1], SectionField::kOffset, offset + k * step * kRecordSize);
    b.section_header(windows[k - 1], SectionField::kSize, window * kRecordSize);
  }
  return b.build();
}

}  // namespace qtest
