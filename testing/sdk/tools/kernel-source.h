// The stand-in compiler's kernel language (see README.md): a small assembly
// that declares sections, labels, global and local symbols, data and
// relocations. Parsing yields the pieces of one relocatable object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qtest::sdk {

enum class Binding : std::uint8_t { kLocal = 0, kGlobal = 1, kWeak = 2 };
enum class SymbolType : std::uint8_t { kNoType = 0, kObject = 1, kFunction = 2 };

struct Relocation {
  std::uint32_t offset = 0;  // within its section
  std::uint32_t type = 0;    // raw ELF relocation type
  std::string symbol;
  std::int64_t addend = 0;
};

struct Section {
  std::string name;
  std::uint32_t type = 0;   // ELF sh_type
  std::uint32_t flags = 0;  // ELF sh_flags
  std::uint32_t alignment = 1;
  std::vector<std::uint8_t> bytes;  // empty for a no-bits section
  std::uint32_t size = 0;           // bytes.size(), or the reserved size of a no-bits section
  bool implicit_addends = false;    // relocations stored without addends (REL)
  std::vector<Relocation> relocations;
};

struct Symbol {
  std::string name;
  int section = -1;  // index into Kernel::sections, -1 while undefined
  std::uint32_t value = 0;
  Binding binding = Binding::kLocal;
  SymbolType type = SymbolType::kNoType;
  bool type_given = false;
};

struct Kernel {
  std::vector<Section> sections;
  std::vector<Symbol> symbols;  // in order of first mention
};

struct SourceError {
  int line;
  std::string message;
};

std::variant<Kernel, SourceError> parse_kernel_source(std::string_view text);

}  // namespace qtest::sdk
