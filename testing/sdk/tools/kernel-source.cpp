/*
 * Parses the kernel assembly text into a Kernel, one line at a time. parse_kernel_source splits
 * each line into words and hands them to a single Parser. The Parser keeps the current section, a
 * name-to-index map and per-symbol flags saying whether a binding was given, alongside the Kernel
 * it builds. Every error is thrown as Failure and returned as a SourceError with the number of the
 * line being read. Labels take the current section size as their value, so data, .zero and .align
 * move the position. finish rejects undefined locals before handing the Kernel over.
 */
#include "kernel-source.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>

#include "number-text.h"

namespace qtest::sdk {
namespace {

// ELF sh_type values and sh_flags bits, with the numbers the ELF standard gives them.
constexpr std::uint32_t kProgBits = 1;
constexpr std::uint32_t kNote = 7;
constexpr std::uint32_t kNoBits = 8;
constexpr std::uint32_t kFlagWrite = 0x1;
constexpr std::uint32_t kFlagAlloc = 0x2;
constexpr std::uint32_t kFlagExec = 0x4;
constexpr std::uint32_t kFlagStrings = 0x20;
constexpr std::uint32_t kFlagTls = 0x400;
constexpr std::int64_t kMaxRelocationType = 0xFF;  // r_type is the low byte of r_info

// Thrown for every source error; parse_kernel_source catches it and attaches the line number.
struct Failure {
  std::string message;
};

// Words of one line: blanks and commas separate, '#' starts a comment.
std::vector<std::string> split_words(std::string_view line) {
  // '#' cuts the rest of the line even inside a word, and there is no quoting; ".word 1, 2 # x"
  // gives [".word", "1", "2"].
  line = line.substr(0, line.find('#'));
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    // '\r' counts as a separator, so CRLF line endings split cleanly.
    if (c == ' ' || c == '\t' || c == ',' || c == '\r') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// "_start", ".L1" and "$x" are names; "1a" and "a-b" are not.
bool is_name(std::string_view word) {
  auto first = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$'; };
  if (word.empty() || !first(word[0])) return false;
  for (char c : word) {
    if (!first(c) && !std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A decimal or 0x-prefixed hexadecimal integer with an optional minus sign.
std::int64_t parse_number(std::string_view word, std::int64_t low, std::int64_t high) {
  // The cap lets the unsigned magnitude convert to int64 before negating, so "-0x8000000000000000"
  // fails as a bad number; every caller's range is far narrower anyway.
  constexpr std::uint64_t kLargestMagnitude = std::uint64_t{1} << 62;  // keeps the negation in range
  bool negative = word.starts_with('-');
  auto magnitude = parse_unsigned(negative ? word.substr(1) : word);
  if (!magnitude || *magnitude > kLargestMagnitude) throw Failure{"bad number '" + std::string(word) + "'"};
  std::int64_t value = negative ? -static_cast<std::int64_t>(*magnitude) : static_cast<std::int64_t>(*magnitude);
  // The range is checked after the sign is applied; with .byte's -128..255, "-129" fails here.
  if (value < low || value > high) {
    throw Failure{"value " + std::to_string(value) + " is out of range " + std::to_string(low) + ".." +
                  std::to_string(high)};
  }
  return value;
}

std::uint32_t parse_flags(std::string_view letters) {
  // "-" means no flags. Otherwise each letter ORs in its bit, repeats are harmless and any other
  // letter throws; "awx" gives 0x7.
  if (letters == "-") return 0;
  static constexpr std::pair<char, std::uint32_t> kLetters[] = {
      {'a', kFlagAlloc}, {'w', kFlagWrite}, {'x', kFlagExec}, {'S', kFlagStrings}, {'T', kFlagTls}};
  std::uint32_t flags = 0;
  for (char letter : letters) {
    bool known = false;
    for (auto [flag_letter, flag] : kLetters) {
      if (letter == flag_letter) {
        flags |= flag;
        known = true;
      }
    }
    if (!known) throw Failure{"unknown section flag '" + std::string(1, letter) + "'"};
  }
  return flags;
}

std::uint32_t parse_section_type(std::string_view word) {
  if (word == "progbits") return kProgBits;
  if (word == "nobits") return kNoBits;
  if (word == "note") return kNote;
  throw Failure{"unknown section type '" + std::string(word) + "'"};
}

// Call line() once per source line and finish() once at the end; finish moves the Kernel out.
class Parser {
 public:
  // A leading "name:" defines a label at the current position, and the rest of the line, if any,
  // is a directive, as in "start: .word 1". A lone ":" yields an empty name, which checked_name
  // rejects.
  void line(std::vector<std::string> words) {
    if (words.empty()) return;
    if (words[0].ends_with(':')) {
      define_label(words[0].substr(0, words[0].size() - 1));
      words.erase(words.begin());
      if (words.empty()) return;
    }
    directive(words[0], std::vector<std::string>(words.begin() + 1, words.end()));
  }

  Kernel finish() {
    for (const Symbol& symbol : kernel_.symbols) {
      // Only locals must be defined; global and weak symbols may stay at section -1 as undefined
      // references.
      if (symbol.section < 0 && symbol.binding == Binding::kLocal) {
        throw Failure{"local symbol '" + symbol.name + "' is never defined"};
      }
    }
    return std::move(kernel_);
  }

 private:
  using Words = std::vector<std::string>;

  void directive(const std::string& name, const Words& operands) {
    // Built once. .byte, .half and .word share one template, instantiated at widths 1, 2 and 4.
    static const std::map<std::string, void (Parser::*)(const Words&)> kDirectives = {
        {".section", &Parser::section},  {".align", &Parser::align},   {".global", &Parser::global},
        {".weak", &Parser::weak},        {".local", &Parser::local},   {".type", &Parser::type},
        {".byte", &Parser::data<1>},     {".half", &Parser::data<2>},  {".word", &Parser::data<4>},
        {".zero", &Parser::zero},        {".reloc", &Parser::reloc},   {".rel", &Parser::rel},
    };
    auto found = kDirectives.find(name);
    if (found == kDirectives.end()) throw Failure{"unknown directive '" + name + "'"};
    (this->*found->second)(operands);
  }

  static void expect_operands(const Words& operands, size_t low, size_t high, const char* usage) {
    if (operands.size() < low || operands.size() > high) throw Failure{std::string("expected ") + usage};
  }

  static const std::string& checked_name(const std::string& word) {
    if (!is_name(word)) throw Failure{"invalid symbol name '" + word + "'"};
    return word;
  }

  Section& current() {
    // current_ is -1 until the first .section, so a label or data before it fails here.
    if (current_ < 0) throw Failure{"no section has been started"};
    return kernel_.sections[static_cast<size_t>(current_)];
  }

  // Finds the symbol or creates it on first mention as undefined, global and untyped.
  // binding_given_ grows in step, so both vectors share indices. A returned reference is only
  // valid until the next symbol is created; each caller finishes with it first.
  Symbol& symbol(const std::string& name) {
    auto found = symbol_index_.find(name);
    if (found != symbol_index_.end()) return kernel_.symbols[found->second];
    symbol_index_.emplace(name, kernel_.symbols.size());
    // Global by default, so a name used only by .reloc stays an undefined global reference.
    kernel_.symbols.push_back(Symbol{name, -1, 0, Binding::kGlobal, SymbolType::kNoType, false});
    binding_given_.push_back(false);
    return kernel_.symbols.back();
  }

  void set_binding(const std::string& name, Binding binding) {
    Symbol& target = symbol(checked_name(name));
    size_t index = symbol_index_.at(name);
    // Repeating the same binding is accepted, but ".global f" followed by ".local f" throws. A
    // label's implicit local binding sets no flag, so a later .global still wins.
    if (binding_given_[index] && target.binding != binding) throw Failure{"conflicting binding for '" + name + "'"};
    target.binding = binding;
    binding_given_[index] = true;
  }

  void define_label(const std::string& name) {
    Section& section = current();
    Symbol& label = symbol(checked_name(name));
    // A symbol first mentioned by .reloc or .type is still undefined, so it can be defined here
    // once.
    if (label.section >= 0) throw Failure{"symbol '" + name + "' is defined twice"};
    label.section = current_;
    label.value = section.size;
    if (!binding_given_[symbol_index_.at(name)]) label.binding = Binding::kLocal;
    // Functions in executable sections and objects elsewhere, unless .type was given, whether
    // before or after the label.
    if (!label.type_given) label.type = (section.flags & kFlagExec) ? SymbolType::kFunction : SymbolType::kObject;
  }

  void section(const Words& operands) {
    expect_operands(operands, 2, 3, ".section NAME FLAGS [progbits|nobits|note]");
    std::uint32_t flags = parse_flags(operands[1]);
    std::uint32_t type = operands.size() == 3 ? parse_section_type(operands[2]) : kProgBits;
    // Reopening a section by name resumes it at its current end. Flags and type must match
    // exactly, so ".section .text ax" then ".section .text a" throws.
    for (size_t i = 0; i < kernel_.sections.size(); ++i) {
      if (kernel_.sections[i].name != operands[0]) continue;
      if (kernel_.sections[i].flags != flags || kernel_.sections[i].type != type) {
        throw Failure{"section '" + operands[0] + "' is reopened with other flags or type"};
      }
      current_ = static_cast<int>(i);
      return;
    }
    kernel_.sections.push_back(Section{operands[0], type, flags, 1, {}, 0, false, {}});
    current_ = static_cast<int>(kernel_.sections.size() - 1);
  }

  void align(const Words& operands) {
    expect_operands(operands, 1, 1, ".align BYTES");
    // The range excludes 0, so the power-of-two test below never sees it.
    auto alignment = static_cast<std::uint32_t>(parse_number(operands[0], 1, 1 << 16));
    if ((alignment & (alignment - 1)) != 0) throw Failure{"alignment " + operands[0] + " is not a power of two"};
    Section& section = current();
    // A section's alignment only ever grows.
    section.alignment = std::max(section.alignment, alignment);
    // Pads to the next multiple: at size 5 with align 4, (4 - 1) % 4 adds 3 bytes, giving 8; at
    // size 8 it adds 0.
    grow(section, (alignment - section.size % alignment) % alignment);
  }

  void global(const Words& operands) { bind(operands, Binding::kGlobal, ".global NAME..."); }
  void weak(const Words& operands) { bind(operands, Binding::kWeak, ".weak NAME..."); }
  void local(const Words& operands) { bind(operands, Binding::kLocal, ".local NAME..."); }
  void bind(const Words& operands, Binding binding, const char* usage) {
    expect_operands(operands, 1, SIZE_MAX, usage);
    for (const std::string& name : operands) set_binding(name, binding);
  }

  // Sets type_given, so a label defined later does not infer its own type.
  void type(const Words& operands) {
    expect_operands(operands, 2, 2, ".type NAME function|object|notype");
    Symbol& target = symbol(checked_name(operands[0]));
    if (operands[1] == "function") {
      target.type = SymbolType::kFunction;
    } else if (operands[1] == "object") {
      target.type = SymbolType::kObject;
    } else if (operands[1] == "notype") {
      target.type = SymbolType::kNoType;
    } else {
      throw Failure{"unknown symbol type '" + operands[1] + "'"};
    }
    target.type_given = true;
  }

  template <int kWidth>
  void data(const Words& operands) {
    expect_operands(operands, 1, SIZE_MAX, "at least one value");
    constexpr std::int64_t kBits = 8 * kWidth;
    Section& section = current();
    // Only data is refused; .zero and .align still reserve space in a nobits section through grow.
    if (section.type == kNoBits) throw Failure{"data in no-bits section '" + section.name + "'"};
    for (const std::string& word : operands) {
      // The range accepts both signed and unsigned readings of the width; for .byte that is
      // -128..255, and -1 is stored as 0xFF. Bytes go in little-endian, so .half 0x1234 appends
      // 0x34 then 0x12.
      auto value = static_cast<std::uint64_t>(parse_number(word, -(1LL << (kBits - 1)), (1LL << kBits) - 1));
      for (int i = 0; i < kWidth; ++i) section.bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
      section.size += kWidth;
    }
  }

  void zero(const Words& operands) {
    expect_operands(operands, 1, 1, ".zero BYTES");
    grow(current(), static_cast<std::uint32_t>(parse_number(operands[0], 0, 1 << 24)));
  }

  static void grow(Section& section, std::uint32_t bytes) {
    // A nobits section only counts the size and keeps `bytes` empty.
    if (section.type != kNoBits) section.bytes.resize(section.bytes.size() + bytes);
    section.size += bytes;
  }

  void reloc(const Words& operands) {
    expect_operands(operands, 2, 3, ".reloc TYPE SYMBOL [ADDEND]");
    Section& section = current();
    // At most 255 (kMaxRelocationType); the addend must fit in 32 bits.
    auto relocation_type = static_cast<std::uint32_t>(parse_number(operands[0], 0, kMaxRelocationType));
    std::int64_t addend = operands.size() == 3 ? parse_number(operands[2], INT32_MIN, INT32_MAX) : 0;
    // Once .rel has been given, a nonzero addend in that section throws.
    if (section.implicit_addends && addend != 0) throw Failure{"section '" + section.name + "' stores no addends"};
    // Registers the name even if it is never defined, so the ELF writer can find every relocation
    // symbol in its index map.
    symbol(checked_name(operands[1]));
    // The offset is the current size, so the relocation points at the next data emitted; ".reloc 1
    // f" followed by ".word 0" targets those four bytes.
    section.relocations.push_back(Relocation{section.size, relocation_type, operands[1], addend});
  }

  // Switches the current section to REL. This is only allowed while all its existing relocations
  // have zero addends, and later .reloc lines must keep them zero.
  void rel(const Words& operands) {
    expect_operands(operands, 0, 0, "no operands");
    Section& section = current();
    for (const Relocation& relocation : section.relocations) {
      if (relocation.addend != 0) throw Failure{"section '" + section.name + "' already has addends"};
    }
    section.implicit_addends = true;
  }

  Kernel kernel_;
  int current_ = -1;
  std::map<std::string, size_t> symbol_index_;
  // Parallel to kernel_.symbols: whether .global, .weak or .local named that symbol.
  std::vector<bool> binding_given_;
};

}  // namespace

// Lines count from 1. A last line without '\n' is still parsed, and a trailing '\n' adds no empty
// line. An error raised by finish reports the last line number, and empty text gives an empty
// Kernel.
std::variant<Kernel, SourceError> parse_kernel_source(std::string_view text) {
  Parser parser;
  int line_number = 0;
  try {
    while (!text.empty()) {
      ++line_number;
      size_t end = text.find('\n');
      parser.line(split_words(text.substr(0, end)));
      // When no '\n' is left, the previous substr took the whole rest, so the loop ends here.
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return parser.finish();
  } catch (const Failure& failure) {
    return SourceError{line_number, failure.message};
  }
}

}  // namespace qtest::sdk
