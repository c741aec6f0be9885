#include "ipu_elf/inspect.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string_view>

#include "object_file/elf-file.h"

namespace ipu_elf {
namespace {

// The identification checks made before the reader sees the bytes.
constexpr std::size_t kMinimumSize = 20;  // up to and including e_machine
constexpr std::byte kMagic[] = {std::byte{0x7F}, std::byte{'E'}, std::byte{'L'}, std::byte{'F'}};
constexpr std::size_t kClassByte = 4;
constexpr std::size_t kDataByte = 5;
constexpr std::byte kClass32{1};
constexpr std::byte kLittleEndian{1};
constexpr std::size_t kMachineOffset = 18;
constexpr std::uint16_t kMachineDedovozu = 0xF8;

constexpr std::string_view kArchitecture = "Dedovozu";

Result<void> check_identification(std::span<const std::byte> object) {
  if (object.size() < kMinimumSize || !std::equal(std::begin(kMagic), std::end(kMagic), object.begin()) ||
      object[kClassByte] != kClass32 || object[kDataByte] != kLittleEndian) {
    return tl::unexpected(ElfError::link("kernel object is not little-endian ELF32"));
  }
  auto machine = static_cast<std::uint16_t>(static_cast<unsigned>(object[kMachineOffset]) |
                                            static_cast<unsigned>(object[kMachineOffset + 1]) << 8);
  if (machine != kMachineDedovozu) {
    char text[64];
    std::snprintf(text, sizeof text, "ELF machine 0x%x is not Dedovozu", static_cast<unsigned>(machine));
    return tl::unexpected(ElfError::link(text));
  }
  return {};
}

struct SymbolLists {
  std::vector<std::string> defined;
  std::vector<std::string> undefined;
};

// Named symbols other than file symbols, split into definitions and undefined
// ones; a symbol whose name cannot be read counts as unnamed. Each name is
// read once, as a view into the file; the views tell each list its size, so
// it is allocated once instead of copying every name as it grows.
SymbolLists symbol_lists(const object_file::File& file) {
  std::vector<std::string_view> defined;
  std::vector<std::string_view> undefined;
  for (const object_file::Symbol& symbol : file.symbols()) {
    auto name = symbol.name();
    std::string_view text = name ? *name : std::string_view();
    if (text.empty() || symbol.kind() == object_file::SymbolKind::kFile) continue;
    if (symbol.is_undefined()) {
      undefined.push_back(text);
    } else if (symbol.is_definition()) {
      defined.push_back(text);
    }
  }
  SymbolLists lists;
  lists.defined.assign(defined.begin(), defined.end());
  lists.undefined.assign(undefined.begin(), undefined.end());
  // std::string compares its bytes as unsigned char, so this is byte-wise.
  std::stable_sort(lists.defined.begin(), lists.defined.end());
  std::stable_sort(lists.undefined.begin(), lists.undefined.end());
  return lists;
}

// A set of relocation types. The types of fixed-size ELF32 records fit in a
// byte and go in a bitmap; wider ones, which only a CREL stream can hold,
// go in a list that is sorted and made unique whenever it has doubled.
class TypeSet {
 public:
  void insert(std::uint32_t type) {
    if (type < kSmallTypes) {
      small_[type / kWordBits] |= std::uint64_t{1} << (type % kWordBits);
      return;
    }
    wide_.push_back(type);
    if (wide_.size() >= 2 * unique_wide_) unique_wide_ = make_unique();
  }

  // The types in ascending order.
  std::vector<std::uint32_t> sorted() {
    std::vector<std::uint32_t> types;
    for (std::uint32_t type = 0; type < kSmallTypes; ++type) {
      if (small_[type / kWordBits] >> (type % kWordBits) & 1) types.push_back(type);
    }
    make_unique();
    types.insert(types.end(), wide_.begin(), wide_.end());
    return types;
  }

 private:
  static constexpr std::uint32_t kSmallTypes = 256;
  static constexpr std::uint32_t kWordBits = 64;

  std::size_t make_unique() {
    std::sort(wide_.begin(), wide_.end());
    wide_.erase(std::unique(wide_.begin(), wide_.end()), wide_.end());
    return std::max<std::size_t>(wide_.size(), 1);
  }

  std::array<std::uint64_t, kSmallTypes / kWordBits> small_{};
  std::vector<std::uint32_t> wide_;
  std::size_t unique_wide_ = 1;  // the list's length when it was last made unique, at least 1
};

// The distinct types. Relocation sections may overlap, so their entries can
// outnumber the file's bytes many times over: each distinct record is read
// once, whatever covers it.
std::vector<std::uint32_t> relocation_types(const object_file::File& file) {
  TypeSet types;
  file.distinct_relocations().for_each([&](const object_file::Relocation& relocation) {
    if (relocation.elf_type) types.insert(*relocation.elf_type);
    return true;
  });
  return types.sorted();
}

std::vector<std::string> section_names(const object_file::File& file) {
  std::vector<std::string> names;
  names.reserve(file.section_count());
  for (const object_file::Section& section : file.sections()) {
    auto name = section.name();
    if (name) names.emplace_back(*name);
  }
  return names;
}

}  // namespace

ObjectSummary::ObjectSummary(std::string architecture_name, std::vector<std::string> section_names,
                             std::vector<std::string> defined, std::vector<std::string> undefined,
                             std::vector<std::uint32_t> types)
    : architecture(std::move(architecture_name)),
      sections(std::move(section_names)),
      defined_symbols(std::move(defined)),
      undefined_symbols(std::move(undefined)),
      relocation_types(std::move(types)) {}

void ObjectSummary::serialize(json_text::Writer& writer) const {
  writer.begin_object();
  writer.key("architecture");
  writer.string(architecture);
  writer.key("sections");
  writer.strings(sections);
  writer.key("defined_symbols");
  writer.strings(defined_symbols);
  writer.key("undefined_symbols");
  writer.strings(undefined_symbols);
  writer.key("relocation_types");
  writer.numbers(relocation_types);
  writer.end_object();
}

Result<ObjectSummary> inspect_object(std::span<const std::byte> object) {
  auto identified = check_identification(object);
  if (!identified) return tl::unexpected(std::move(identified.error()));
  auto file = object_file::File::parse(object);
  if (!file) return tl::unexpected(ElfError::object(std::move(file.error())));
  SymbolLists symbols = symbol_lists(*file);
  std::vector<std::uint32_t> types = relocation_types(*file);
  return ObjectSummary(std::string(kArchitecture), section_names(*file), std::move(symbols.defined),
                       std::move(symbols.undefined), std::move(types));
}

}  // namespace ipu_elf
