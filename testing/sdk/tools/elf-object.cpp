/*
 * Turns a parsed Kernel into relocatable ELF bytes by driving one ElfBuilder in a fixed order:
 * sections, then symbols, then relocation sections. Sections go in first so that kernel section i
 * is header i+1; both the symbol shndx and the relocation target are computed from that.
 * add_symbols returns a map from name to symbol-table index, which add_relocations uses to turn
 * each relocation's symbol name into an index.
 */
#include "elf-object.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "qtest/elf-builder.h"

namespace qtest::sdk {
namespace {

// Converts element by element; an empty input gives empty contents.
std::vector<std::byte> as_bytes(const std::vector<std::uint8_t>& values) {
  std::vector<std::byte> bytes;
  for (std::uint8_t value : values) bytes.push_back(static_cast<std::byte>(value));
  return bytes;
}

// Sections of the kernel, in order, from header index 1.
void add_sections(const Kernel& kernel, ElfBuilder& builder) {
  for (const Section& section : kernel.sections) {
    // For a nobits section `bytes` is empty, so contents is empty and nobits_size carries the
    // reserved size.
    builder.add_section({.name = section.name,
                         .type = section.type,
                         .flags = section.flags,
                         .alignment = section.alignment,
                         .contents = as_bytes(section.bytes),
                         .nobits_size = section.size});
  }
}

// The symbols in ELF order (a FILE symbol naming the source, the locals, then
// the rest); returns each name's symbol table index.
std::map<std::string, std::uint32_t> add_symbols(const Kernel& kernel, std::string_view file_name,
                                                 ElfBuilder& builder) {
  // Added before any kernel symbol, so this local FILE symbol is always the first entry the
  // builder receives.
  builder.add_symbol({.name = std::string(file_name), .binding = elf::kStbLocal, .type = elf::kSttFile,
                      .shndx = elf::kShnAbs});
  std::map<std::string, std::uint32_t> index;
  // Two passes keep every local ahead of every global or weak symbol, as ELF requires, and keep
  // first-mention order within each group; e.g. [g global, l local] is added as l, g.
  for (bool locals : {true, false}) {
    for (const Symbol& symbol : kernel.symbols) {
      if ((symbol.binding == Binding::kLocal) != locals) continue;
      // Kernel sections start at header index 1; an undefined symbol (-1) gets SHN_UNDEF.
      index[symbol.name] = static_cast<std::uint32_t>(
          builder.add_symbol({.name = symbol.name,
                              .value = symbol.value,
                              .binding = static_cast<std::uint8_t>(symbol.binding),
                              .type = static_cast<std::uint8_t>(symbol.type),
                              .shndx = static_cast<std::uint16_t>(symbol.section + 1)}));
    }
  }
  return index;
}

// One REL or RELA section per kernel section that has relocations.
void add_relocations(const Kernel& kernel, const std::map<std::string, std::uint32_t>& index,
                     ElfBuilder& builder) {
  // Indexed loop because the relocation target is header i+1, matching the order add_sections
  // used.
  for (std::size_t i = 0; i < kernel.sections.size(); ++i) {
    const Section& section = kernel.sections[i];
    if (section.relocations.empty()) continue;
    std::vector<RelocationEntry> entries;
    for (const Relocation& relocation : section.relocations) {
      // at() throws std::out_of_range for a name missing from the map; the parser registers every
      // .reloc operand as a symbol, so parsed kernels always have it.
      entries.push_back({relocation.offset, index.at(relocation.symbol), relocation.type, relocation.addend});
    }
    // In a REL section the addend is still passed along, but the parser keeps it at zero there.
    builder.add_relocations({.format = section.implicit_addends ? RelocationFormat::kRel : RelocationFormat::kRela,
                             .target = i + 1,
                             .entries = std::move(entries)});
  }
}

}  // namespace

std::string write_elf_object(const Kernel& kernel, std::string_view file_name) {
  ElfBuilder builder;
  add_sections(kernel, builder);
  // add_symbols must run before relocation entries are built, because they need its index map.
  add_relocations(kernel, add_symbols(kernel, file_name, builder), builder);
  std::vector<std::byte> bytes = builder.build();
  // The explicit size keeps embedded zero bytes in the returned string.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace qtest::sdk
