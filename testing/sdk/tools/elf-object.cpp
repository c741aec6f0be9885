#include "elf-object.h"

#include <cstdint>
#include <map>
#include <vector>

namespace qtest::sdk {
namespace {

constexpr std::uint32_t kHeaderSize = 52;
constexpr std::uint32_t kSectionHeaderSize = 40;
constexpr std::uint32_t kSymbolSize = 16;
constexpr std::uint32_t kRelSize = 8;
constexpr std::uint32_t kRelaSize = 12;
constexpr std::uint16_t kRelocatable = 1;
constexpr std::uint32_t kSymTab = 2;
constexpr std::uint32_t kStrTab = 3;
constexpr std::uint32_t kRela = 4;
constexpr std::uint32_t kNoBits = 8;
constexpr std::uint32_t kRel = 9;
constexpr std::uint32_t kFlagInfoLink = 0x40;
constexpr std::uint16_t kAbsoluteIndex = 0xFFF1;
constexpr std::uint8_t kFileType = 4;
constexpr std::uint32_t kTableAlignment = 4;

struct SectionHeader {
  std::uint32_t name = 0, type = 0, flags = 0, offset = 0, size = 0, link = 0, info = 0, alignment = 0, entry_size = 0;
  std::string contents;  // placed in the file unless the type is NOBITS
};

struct StringTable {
  std::string bytes{'\0'};
  std::uint32_t add(std::string_view text) {
    auto offset = static_cast<std::uint32_t>(bytes.size());
    bytes.append(text);
    bytes.push_back('\0');
    return offset;
  }
};

void put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value));
  out.push_back(static_cast<char>(value >> 8));
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value));
  put16(out, static_cast<std::uint16_t>(value >> 16));
}

void put_symbol(std::string& out, std::uint32_t name, std::uint32_t value, std::uint8_t info, std::uint16_t section) {
  put32(out, name);
  put32(out, value);
  put32(out, 0);  // size
  out.push_back(static_cast<char>(info));
  out.push_back(0);  // visibility: default
  put16(out, section);
}

// Symbol table contents in ELF order (null, file, locals, then the rest) and
// each symbol's index; returns the index of the first non-local symbol.
std::uint32_t build_symbols(const Kernel& kernel, std::string_view file_name, StringTable& strings,
                            std::string& table, std::map<std::string, std::uint32_t>& index) {
  table.assign(kSymbolSize, '\0');
  put_symbol(table, strings.add(file_name), 0, kFileType, kAbsoluteIndex);
  std::uint32_t next = 2;
  std::uint32_t first_global = 0;
  for (bool locals : {true, false}) {
    if (!locals) first_global = next;
    for (const Symbol& symbol : kernel.symbols) {
      if ((symbol.binding == Binding::kLocal) != locals) continue;
      auto info = static_cast<std::uint8_t>(static_cast<unsigned>(symbol.binding) << 4 |
                                            static_cast<unsigned>(symbol.type));
      auto section = static_cast<std::uint16_t>(symbol.section + 1);  // user sections start at header 1
      put_symbol(table, strings.add(symbol.name), symbol.value, info, section);
      index[symbol.name] = next++;
    }
  }
  return first_global;
}

std::string relocation_entries(const Section& section, const std::map<std::string, std::uint32_t>& index) {
  std::string out;
  for (const Relocation& relocation : section.relocations) {
    put32(out, relocation.offset);
    put32(out, index.at(relocation.symbol) << 8 | relocation.type);
    if (!section.implicit_addends) put32(out, static_cast<std::uint32_t>(relocation.addend));
  }
  return out;
}

std::vector<SectionHeader> build_sections(const Kernel& kernel, std::string_view file_name, StringTable& names) {
  std::vector<SectionHeader> headers(1);
  for (const Section& section : kernel.sections) {
    headers.push_back({names.add(section.name), section.type, section.flags, 0, section.size, 0, 0,
                       section.alignment, 0, std::string(section.bytes.begin(), section.bytes.end())});
  }
  StringTable strings;
  std::string symbols;
  std::map<std::string, std::uint32_t> symbol_index;
  std::uint32_t first_global = build_symbols(kernel, file_name, strings, symbols, symbol_index);
  for (size_t i = 0; i < kernel.sections.size(); ++i) {
    const Section& section = kernel.sections[i];
    if (section.relocations.empty()) continue;
    bool rel = section.implicit_addends;
    headers.push_back({names.add((rel ? ".rel" : ".rela") + section.name), rel ? kRel : kRela, kFlagInfoLink, 0, 0,
                       0, static_cast<std::uint32_t>(i + 1), kTableAlignment, rel ? kRelSize : kRelaSize,
                       relocation_entries(section, symbol_index)});
  }
  // The symbol table follows the relocation sections, which all link to it.
  auto symtab_index = static_cast<std::uint32_t>(headers.size());
  for (SectionHeader& header : headers) {
    if (header.type == kRel || header.type == kRela) header.link = symtab_index;
  }
  headers.push_back({names.add(".symtab"), kSymTab, 0, 0, 0, symtab_index + 1, first_global, kTableAlignment,
                     kSymbolSize, std::move(symbols)});
  headers.push_back({names.add(".strtab"), kStrTab, 0, 0, 0, 0, 0, 1, 0, std::move(strings.bytes)});
  return headers;
}

void put_file_header(std::string& out, std::uint32_t section_headers, std::uint16_t count) {
  out.append("\x7f" "ELF", 4);
  out.push_back(1);  // 32-bit
  out.push_back(1);  // little-endian
  out.push_back(1);  // identification version
  out.append(9, '\0');
  put16(out, kRelocatable);
  put16(out, kDedovozuMachine);
  put32(out, 1);  // version
  put32(out, 0);  // entry
  put32(out, 0);  // program headers
  put32(out, section_headers);
  put32(out, 0);  // flags
  put16(out, kHeaderSize);
  put16(out, 0);  // program header entry size
  put16(out, 0);  // program headers
  put16(out, kSectionHeaderSize);
  put16(out, count);
  put16(out, static_cast<std::uint16_t>(count - 1));  // the section-name table comes last
}

void align_to(std::string& out, std::uint32_t alignment) {
  if (alignment > 1) out.resize((out.size() + alignment - 1) / alignment * alignment, '\0');
}

}  // namespace

std::string write_elf_object(const Kernel& kernel, std::string_view file_name) {
  StringTable names;
  std::vector<SectionHeader> headers = build_sections(kernel, file_name, names);
  headers.push_back({names.add(".shstrtab"), kStrTab, 0, 0, 0, 0, 0, 1, 0, {}});
  headers.back().contents = names.bytes;

  std::string body(kHeaderSize, '\0');
  for (size_t i = 1; i < headers.size(); ++i) {
    SectionHeader& header = headers[i];
    align_to(body, header.alignment);
    header.offset = static_cast<std::uint32_t>(body.size());
    if (header.type == kNoBits) continue;
    header.size = static_cast<std::uint32_t>(header.contents.size());
    body += header.contents;
  }
  align_to(body, kTableAlignment);
  std::string out;
  put_file_header(out, static_cast<std::uint32_t>(body.size()), static_cast<std::uint16_t>(headers.size()));
  out += body.substr(kHeaderSize);
  for (const SectionHeader& header : headers) {
    for (std::uint32_t field : {header.name, header.type, header.flags, std::uint32_t{0}, header.offset, header.size,
                                header.link, header.info, header.alignment, header.entry_size}) {
      put32(out, field);
    }
  }
  return out;
}

}  // namespace qtest::sdk
