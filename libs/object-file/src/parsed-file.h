// The reader's parsed form of an ELF file: the decoded headers and tables,
// pointing into the borrowed input bytes. Section contents are never copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "byte-view.h"
#include "object_file/elf-file.h"
#include "relocation-entries.h"

namespace object_file::detail {

struct SectionHeader {
  std::uint32_t name = 0;
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t address = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint64_t alignment = 0;
  std::uint64_t entry_size = 0;
};

struct SymbolEntry {
  std::uint32_t name = 0;
  std::uint8_t info = 0;
  std::uint8_t other = 0;
  std::uint16_t shndx = 0;
  std::uint64_t value = 0;
  std::uint64_t size = 0;
};

struct SymbolTable {
  std::size_t section = 0;  // header index of the table; 0 when the file has none
  std::vector<SymbolEntry> entries;
  std::span<const std::byte> strings;
  // The extended section index table: one 32-bit entry per symbol.
  std::span<const std::byte> extended_indices;
};

// A range of the input holding zero-terminated names. The range itself is
// only checked against the input when a name is looked up.
struct StringRange {
  bool present = false;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

struct ParsedFile {
  std::span<const std::byte> data;
  bool is_64 = false;
  ByteOrder order{true};
  std::uint16_t machine = 0;
  std::vector<Segment> segments;
  std::vector<SectionHeader> sections;
  StringRange section_names;
  SymbolTable symbols;
  // The contents of the relocation sections attached to each section,
  // grouped by that section in header order, each group in ascending header
  // order of the relocation sections; those whose contents lie outside the
  // input are left out, since they contribute nothing.
  std::vector<RelocationPiece> relocations;
  // Per section, where its group begins in `relocations`; then the total.
  std::vector<std::size_t> relocation_groups;

  std::span<const RelocationPiece> relocations_of(std::size_t section) const {
    return std::span(relocations).subspan(relocation_groups[section],
                                          relocation_groups[section + 1] - relocation_groups[section]);
  }
};

}  // namespace object_file::detail
