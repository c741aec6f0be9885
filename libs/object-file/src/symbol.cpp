// Symbols of a parsed file: names, kinds, sections and the definition rule.
#include <string_view>

#include "elf-constants.h"
#include "object_file/elf-file.h"
#include "parsed-file.h"
#include "utf8-check.h"

namespace object_file {
namespace {

using detail::SymbolEntry;

// st_info keeps the binding in its high four bits and the type in its low four. For example, info
// 0x12 gives binding 1 and type 2.
constexpr unsigned kBindingShift = 4;
constexpr std::uint8_t kTypeMask = 0xF;
// The extended index table holds one 4-byte word per symbol, at symbol index × 4.
constexpr std::size_t kExtendedIndexSize = 4;

// There is no bounds check here, so index must already be inside file.symbols.entries.
const SymbolEntry& entry_of(const detail::ParsedFile& file, std::size_t index) { return file.symbols.entries[index]; }

// This covers everything from SHN_LORESERVE upward except SHN_XINDEX, whose real index lives in
// the extended table.
bool is_reserved_index(std::uint16_t shndx) { return shndx >= detail::kShnLoreserve && shndx != detail::kShnXindex; }

}  // namespace

Result<std::string_view> Symbol::name() const {
  std::span<const std::byte> strings = file_->symbols.strings;
  std::uint32_t offset = entry_of(*file_, index_).name;
  // The view stops at the table's end, so a name with no NUL fails with the same message as an
  // out-of-range offset.
  if (offset >= strings.size()) return tl::unexpected(Error("Invalid ELF symbol name offset"));
  std::string_view text(reinterpret_cast<const char*>(strings.data()) + offset, strings.size() - offset);
  std::size_t end = text.find('\0');
  if (end == std::string_view::npos) return tl::unexpected(Error("Invalid ELF symbol name offset"));
  text = text.substr(0, end);
  if (!detail::is_utf8(text)) return tl::unexpected(Error("Non UTF-8 ELF symbol name"));
  return text;
}

std::uint8_t Symbol::binding() const { return entry_of(*file_, index_).info >> kBindingShift; }
std::uint8_t Symbol::type() const { return entry_of(*file_, index_).info & kTypeMask; }
std::uint64_t Symbol::address() const { return entry_of(*file_, index_).value; }

// COMMON symbols count as data and GNU_IFUNC symbols as text, next to their plain counterparts.
SymbolKind Symbol::kind() const {
  switch (type()) {
    case detail::kSttObject:
    case detail::kSttCommon:
      return SymbolKind::kData;
    case detail::kSttFunc:
    case detail::kSttGnuIfunc:
      return SymbolKind::kText;
    case detail::kSttSection:
      return SymbolKind::kSection;
    case detail::kSttFile:
      return SymbolKind::kFile;
    case detail::kSttTls:
      return SymbolKind::kThreadLocal;
    default:
      return SymbolKind::kUnknown;
  }
}

SymbolSection Symbol::section() const {
  using Kind = SymbolSection::Kind;
  std::uint16_t shndx = entry_of(*file_, index_).shndx;
  switch (shndx) {
    case detail::kShnUndef:
      return {Kind::kUndefined, 0};
    case detail::kShnAbs:
      // A FILE symbol in SHN_ABS has no place at all, so it reports kNone instead of kAbsolute.
      return {type() == detail::kSttFile ? Kind::kNone : Kind::kAbsolute, 0};
    case detail::kShnCommon:
      return {Kind::kCommon, 0};
    case detail::kShnXindex: {
      std::span<const std::byte> extended = file_->symbols.extended_indices;
      // A symbol past the end of the extended table gives kUnknown, not an error. An 8-byte table
      // covers symbols 0 and 1, so symbol 2 lands here.
      if (index_ >= extended.size() / kExtendedIndexSize) return {Kind::kUnknown, 0};
      std::uint32_t index = file_->order.u32(extended, index_ * kExtendedIndexSize);
      // Extended index 0 means no section.
      if (index == 0) return {Kind::kNone, 0};
      return {Kind::kSection, index};
    }
    default:
      // Ordinary indices below SHN_LORESERVE are taken as section numbers; the other reserved
      // values give kUnknown.
      if (shndx < detail::kShnLoreserve) return {Kind::kSection, shndx};
      return {Kind::kUnknown, 0};
  }
}

// Only kSection yields an index, and that includes indices read from the extended table.
std::optional<std::size_t> Symbol::section_index() const {
  SymbolSection where = section();
  if (where.kind != SymbolSection::Kind::kSection) return std::nullopt;
  return where.index;
}

bool Symbol::is_undefined() const { return entry_of(*file_, index_).shndx == detail::kShnUndef; }
bool Symbol::is_local() const { return binding() == detail::kStbLocal; }
// Every non-local binding counts as global, weak included.
bool Symbol::is_global() const { return !is_local(); }
bool Symbol::is_weak() const { return binding() == detail::kStbWeak; }

// A symbol defines what it names when it lives somewhere (not undefined, not
// a reserved index other than the extended one) and is an object, a
// function, or an untyped symbol that is not a local "$" mapping symbol.
bool Symbol::is_definition() const {
  std::uint16_t shndx = entry_of(*file_, index_).shndx;
  // Undefined symbols and reserved indices are rejected before the type is looked at.
  if (shndx == detail::kShnUndef || is_reserved_index(shndx)) return false;
  switch (type()) {
    case detail::kSttObject:
    case detail::kSttFunc:
      return true;
    case detail::kSttNotype: {
      if (!is_local()) return true;
      auto symbol_name = name();
      // A local untyped symbol whose name cannot be read is still counted as a definition.
      return !symbol_name || !symbol_name->starts_with('$');
    }
    default:
      return false;
  }
}

}  // namespace object_file
