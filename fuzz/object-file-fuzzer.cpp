// The object-file reader on arbitrary bytes: parses, then walks everything a
// caller can ask for. Every borrowed span must lie inside the input, and a
// rejected file must only ever be an error value.
//
// Sections, relocation sections, segments and names may all cover the same
// bytes, so a file of a few hundred KB can describe gigabytes. The reader's
// cost stays in proportion to the file; these checks keep to it too, or a
// long run would end on an input that costs only the target's time:
// - a borrowed span is checked against the input, not read: within() vouches
//   for every byte of it;
// - inflating stops at kInflationBudget for the whole file; past it a
//   compressed section is only asked the size it records;
// - names are asked until kNameBudget is spent for the whole file; past it
//   no name is asked, nor anything the reader reads a name for;
// - the sections' relocations are read against the distinct ones only when
//   their readers together decode at most kLargestWalk entries.
// A compressed section that records more than kLargestBuild bytes is only
// checked, in bounded memory: reserving what it records is a legitimate
// request, and granting it only measures the machine's memory.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz-support.h"
#include "object_file/elf-file.h"

namespace {

using quarnel_fuzz::kLargestBuild;
using quarnel_fuzz::require;
using quarnel_fuzz::within;

// What inflating may cost for one file, in bytes produced. Each section is
// charged what it can produce: the size it records, but no more than the
// best ratio a codec reaches (a Zstandard RLE block: 4 bytes for 128 KiB)
// times its stored bytes, and at least the reader's scratch buffer.
constexpr std::uint64_t kInflationBudget = kLargestBuild;
constexpr std::uint64_t kLargestRatio = 32 * 1024;
constexpr std::uint64_t kSmallestCharge = 64 * 1024;

// What asking names may cost for one file, in bytes the reader scans: it
// reads a name to its end and checks its UTF-8, and does so again for a
// section's contents (to tell a ".zdebug_" section) and a symbol's
// is_definition(). Every section's and symbol's name may be the same long
// string. A name is charged its length; one the reader rejects, the input's
// size, the most the reader can have scanned.
constexpr std::uint64_t kNameBudget = std::uint64_t{16} << 20;

// The most entries the sections' relocation readers may decode together for
// one file's walk. When relocation sections share their entries every
// reader decodes them again, 240 million from 560 KB, while the distinct
// relocations stay at most one per entry of the file. The bound is known
// before the walk: a reader checks a whole CREL stream before it delivers
// any of it, so what it delivers says nothing of what it cost.
constexpr std::uint64_t kLargestWalk = std::uint64_t{1} << 22;

constexpr std::uint32_t kShtRela = 4;
constexpr std::uint32_t kShtRel = 9;
constexpr std::uint32_t kShtCrel = 0x40000014;

constexpr std::uint64_t kShfCompressed = 0x800;
constexpr std::string_view kGnuCompressedPrefix = ".zdebug_";

// Work the target may ask of the reader for one file; once the limit is
// spent it asks no more (the last thing asked may pass it).
class Budget {
 public:
  explicit Budget(std::uint64_t limit) : limit_(limit) {}

  bool left() const { return spent_ < limit_; }
  void spend(std::uint64_t amount) { spent_ += std::min(amount, std::numeric_limits<std::uint64_t>::max() - spent_); }

 private:
  std::uint64_t limit_;
  std::uint64_t spent_ = 0;
};

struct Budgets {
  Budget inflation{kInflationBudget};
  Budget names{kNameBudget};
};

std::uint64_t inflation_charge(const object_file::Section& section, std::uint64_t recorded) {
  const std::uint64_t most = section.size() > recorded / kLargestRatio ? recorded : section.size() * kLargestRatio;
  return std::max(most, kSmallestCharge);
}

// Checks the section's contents as inflated_data() delivers them, when the
// budget still allows it. `compressed`: whether the reader inflates them.
void check_inflated(const object_file::Section& section, bool compressed, std::span<const std::byte> input,
                    Budget& inflation) {
  auto size = section.inflated_size();
  if (size && compressed) {
    if (!inflation.left()) return;
    inflation.spend(inflation_charge(section, *size));
  }
  if (size && *size > kLargestBuild) {
    // Asked for another size, the reader streams the section through a small buffer.
    auto checked = section.inflated_data_if_size(*size - 1);
    require(checked ? !checked->has_value() : !checked.error().message().empty(),
            "a section is only delivered at the size it records");
    return;
  }
  auto inflated = section.inflated_data();
  if (!inflated) {
    require(!inflated.error().message().empty(), "an error has a text");
    return;
  }
  require(size && inflated->bytes().size() == *size, "a section inflates to the size it records");
  require(inflated->is_owned() == compressed, "exactly the compressed sections are inflated");
  if (!inflated->is_owned()) {
    require(within(inflated->bytes(), input), "borrowed contents lie inside the input");
    return;
  }
  // What the reader inflated is read once, so the sanitizer sees a buffer shorter than its size.
  quarnel_fuzz::touch(inflated->bytes());
}

// The name of a section or symbol, or nothing when the reader rejects it.
template <class Named>
std::optional<std::string_view> checked_name(const Named& named, std::span<const std::byte> input, Budget& names) {
  auto name = named.name();
  names.spend(name ? name->size() + 1 : input.size());
  if (!name) {
    require(!name.error().message().empty(), "an error has a text");
    return std::nullopt;
  }
  require(within(std::as_bytes(std::span(*name)), input), "a name lies inside the input");
  return *name;
}

void walk_section(const object_file::Section& section, std::span<const std::byte> input, Budgets& budgets) {
  static_cast<void>(section.kind());
  static_cast<void>(section.type());
  static_cast<void>(section.size());
  static_cast<void>(section.alignment());
  if (auto data = section.data(); data) require(within(*data, input), "section data lies inside the input");
  const bool flagged = (section.flags() & kShfCompressed) != 0;
  // The reader reads the name of a section not flagged compressed to tell a
  // ".zdebug_" one: past the name budget, such contents are not asked for.
  if (!budgets.names.left()) {
    if (flagged) check_inflated(section, true, input, budgets.inflation);
    return;
  }
  const auto name = checked_name(section, input, budgets.names);
  const bool compressed = flagged || (name && name->starts_with(kGnuCompressedPrefix));
  check_inflated(section, compressed, input, budgets.inflation);
}

void walk_symbol(const object_file::File& file, const object_file::Symbol& symbol, std::span<const std::byte> input,
                 Budget& names) {
  if (names.left()) {
    checked_name(symbol, input, names);
    // Reads the name of a local untyped symbol, to tell a "$" mapping symbol.
    static_cast<void>(symbol.is_definition());
  }
  static_cast<void>(symbol.kind());
  static_cast<void>(symbol.address());
  static_cast<void>(symbol.binding());
  static_cast<void>(symbol.type());
  static_cast<void>(symbol.is_undefined());
  static_cast<void>(symbol.is_local());
  static_cast<void>(symbol.is_global());
  static_cast<void>(symbol.is_weak());
  const object_file::SymbolSection place = symbol.section();
  require(symbol.section_index().has_value() == (place.kind == object_file::SymbolSection::Kind::kSection),
          "a symbol has a section index exactly when it lives in a regular section");
  if (auto index = symbol.section_index(); index) static_cast<void>(file.section(*index));
}

// The distinct relocations as a set of values, each marked once a section's
// reader delivers it: open addressing in a table at most two thirds full.
// Its lookups are the walk's whole cost, so they carry no coverage
// instrumentation: the target's own code is not what is being explored.
class DeliveredRelocations {
 public:
  // Holds room for `count` values; a table that could not hold more is never asked to.
  explicit DeliveredRelocations(std::size_t count) : slots_(std::bit_ceil(count + count / 2 + 1)) {}

  void add(const object_file::Relocation& relocation) {
    Slot& slot = find(relocation);
    if (slot.used) return;
    slot = {relocation, true, false};
    ++undelivered_;
  }

  // Whether the value is one of the set; marks it delivered.
  QUARNEL_FUZZ_UNCOVERED bool deliver(const object_file::Relocation& relocation) {
    Slot& slot = find(relocation);
    if (!slot.used) return false;
    if (!slot.delivered) {
      slot.delivered = true;
      --undelivered_;
    }
    return true;
  }

  std::size_t undelivered() const { return undelivered_; }

 private:
  struct Slot {
    object_file::Relocation value;
    bool used = false;
    bool delivered = false;
  };

  QUARNEL_FUZZ_UNCOVERED static std::uint64_t hash(const object_file::Relocation& relocation) {
    std::uint64_t hash = relocation.offset;
    hash = (hash ^ static_cast<std::uint64_t>(relocation.target.kind)) * 0x9E3779B97F4A7C15u;
    hash = (hash ^ relocation.target.index) * 0x9E3779B97F4A7C15u;
    hash = (hash ^ static_cast<std::uint64_t>(relocation.addend)) * 0x9E3779B97F4A7C15u;
    hash = (hash ^ (relocation.elf_type ? std::uint64_t{*relocation.elf_type} + 1 : 0)) * 0x9E3779B97F4A7C15u;
    return hash ^ (hash >> 32);
  }

  // The slot holding the value, or the empty slot where it would go.
  QUARNEL_FUZZ_UNCOVERED Slot& find(const object_file::Relocation& relocation) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash(relocation)) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (!slot.used) return slot;
      // Field by field: the defaulted operator== is not inlined here, and
      // would bring its instrumentation back.
      const object_file::Relocation& value = slot.value;
      if (value.offset == relocation.offset && value.addend == relocation.addend &&
          value.target.kind == relocation.target.kind && value.target.index == relocation.target.index &&
          value.elf_type.has_value() == relocation.elf_type.has_value() &&
          (!value.elf_type || *value.elf_type == *relocation.elf_type)) {
        return slot;
      }
    }
  }

  std::vector<Slot> slots_;
  std::size_t undelivered_ = 0;
};

// The most entries the sections' relocation readers decode together: each
// relocation section is read by one reader at most, a REL or RELA record
// takes at least 8 bytes, and a CREL entry at least one, decoded twice.
std::uint64_t walk_bound(const std::vector<object_file::Section>& sections) {
  std::uint64_t bound = 0;
  for (const object_file::Section& section : sections) {
    const std::uint32_t type = section.type();
    if (type != kShtRel && type != kShtRela && type != kShtCrel) continue;
    if (auto data = section.data(); data) bound += type == kShtCrel ? 2 * data->size() : data->size() / 8;
  }
  return bound;
}

// The distinct relocations must be exactly those the sections' readers
// deliver, as values: none missing, none invented. A file whose readers
// would decode more than kLargestWalk entries is left to the distinct ones.
QUARNEL_FUZZ_UNCOVERED void check_relocations(const object_file::File& file,
                                              const std::vector<object_file::Section>& sections) {
  std::size_t count = 0;
  file.distinct_relocations().for_each([&](const object_file::Relocation& relocation) {
    ++count;
    if (relocation.target.kind == object_file::RelocationTarget::Kind::kSymbol) {
      static_cast<void>(file.symbol(relocation.target.index));
    }
    return true;
  });
  if (walk_bound(sections) > kLargestWalk) return;
  DeliveredRelocations distinct(count);
  file.distinct_relocations().for_each([&](const object_file::Relocation& relocation) {
    distinct.add(relocation);
    return true;
  });
  for (const object_file::Section& section : sections) {
    section.relocation_reader().for_each([&](const object_file::Relocation& relocation) {
      require(distinct.deliver(relocation), "the distinct relocations hold every relocation of every section");
      return true;
    });
  }
  require(distinct.undelivered() == 0, "every distinct relocation is one a section holds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = quarnel_fuzz::input_bytes(data, size);
  auto file = object_file::File::parse(input);
  if (!file) {
    require(!file.error().message().empty(), "an error has a text");
    return 0;
  }
  static_cast<void>(file->is_64());
  static_cast<void>(file->is_little_endian());
  static_cast<void>(file->machine());

  const auto sections = file->sections();
  Budgets budgets;
  for (const object_file::Section& section : sections) walk_section(section, input, budgets);
  check_relocations(*file, sections);
  require(!file->section(0), "the null section cannot be asked for");
  require(!file->section(sections.size() + 1), "a section past the table cannot be asked for");

  const auto symbols = file->symbols();
  for (const object_file::Symbol& symbol : symbols) walk_symbol(*file, symbol, input, budgets.names);
  require(!file->symbol(0), "the null symbol cannot be asked for");
  require(!file->symbol(symbols.size() + 1), "a symbol past the table cannot be asked for");

  for (const object_file::Segment& segment : file->load_segments()) {
    if (auto bytes = file->segment_data(segment); bytes) {
      require(within(*bytes, input), "segment data lies inside the input");
    }
  }
  return 0;
}
