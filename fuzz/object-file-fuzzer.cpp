// The object-file reader on arbitrary bytes: parses, then walks everything a
// caller can ask for. Every borrowed span must lie inside the input, and a
// rejected file must only ever be an error value. A compressed section that
// records more than kLargestBuild bytes is only checked, in bounded memory:
// reserving what it records is a legitimate request, and granting it only
// measures the machine's memory.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <tuple>

#include "fuzz-support.h"
#include "object_file/elf-file.h"

namespace {

using quarnel_fuzz::require;

using quarnel_fuzz::kLargestBuild;

// A relocation as an ordered value. A set of them holds each distinct value
// once, so its size is bounded by the input's bytes however the relocation
// sections overlap.
using RelocationValue = std::tuple<std::uint64_t, int, std::size_t, std::int64_t, std::optional<std::uint32_t>>;
using RelocationValues = std::set<RelocationValue>;

void add_value(RelocationValues& values, const object_file::Relocation& relocation) {
  values.emplace(relocation.offset, static_cast<int>(relocation.target.kind), relocation.target.index,
                 relocation.addend, relocation.elf_type);
}

void walk_section(const object_file::File& file, const object_file::Section& section,
                  std::span<const std::byte> input, RelocationValues& relocations) {
  if (auto name = section.name(); name) quarnel_fuzz::touch(std::as_bytes(std::span(*name)));
  static_cast<void>(section.kind());
  static_cast<void>(section.type());
  static_cast<void>(section.flags());
  static_cast<void>(section.size());
  static_cast<void>(section.alignment());
  if (auto data = section.data(); data) {
    require(quarnel_fuzz::within(*data, input), "section data lies inside the input");
    quarnel_fuzz::touch(*data);
  }
  if (auto size = section.inflated_size(); size && *size > kLargestBuild) {
    // Asked for another size, the reader streams the section through a small buffer.
    auto checked = section.inflated_data_if_size(*size - 1);
    require(checked ? !checked->has_value() : !checked.error().message().empty(),
            "a section is only delivered at the size it records");
  } else if (auto inflated = section.inflated_data(); inflated) {
    require(size && inflated->bytes().size() == *size, "a section inflates to the size it records");
    if (!inflated->is_owned()) require(quarnel_fuzz::within(inflated->bytes(), input), "borrowed contents lie inside the input");
    quarnel_fuzz::touch(inflated->bytes());
  } else {
    require(!inflated.error().message().empty(), "an error has a text");
  }
  // A batch at a time: relocation sections may overlap, and holding every
  // entry of a section at once would grow with the square of the input.
  section.relocation_reader().for_each([&](const object_file::Relocation& relocation) {
    add_value(relocations, relocation);
    if (relocation.target.kind == object_file::RelocationTarget::Kind::kSymbol) {
      if (auto symbol = file.symbol(relocation.target.index); symbol) static_cast<void>(symbol->name());
    }
    return true;
  });
}

void walk_symbol(const object_file::File& file, const object_file::Symbol& symbol) {
  if (auto name = symbol.name(); name) quarnel_fuzz::touch(std::as_bytes(std::span(*name)));
  static_cast<void>(symbol.kind());
  static_cast<void>(symbol.address());
  static_cast<void>(symbol.binding());
  static_cast<void>(symbol.type());
  static_cast<void>(symbol.is_undefined());
  static_cast<void>(symbol.is_definition());
  static_cast<void>(symbol.is_local());
  static_cast<void>(symbol.is_global());
  static_cast<void>(symbol.is_weak());
  const object_file::SymbolSection place = symbol.section();
  require(symbol.section_index().has_value() == (place.kind == object_file::SymbolSection::Kind::kSection),
          "a symbol has a section index exactly when it lives in a regular section");
  if (auto index = symbol.section_index(); index) static_cast<void>(file.section(*index));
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
  RelocationValues relocations;
  for (const object_file::Section& section : sections) walk_section(*file, section, input, relocations);
  RelocationValues distinct;
  file->distinct_relocations().for_each([&](const object_file::Relocation& relocation) {
    add_value(distinct, relocation);
    return true;
  });
  require(distinct == relocations, "the distinct relocations are those the sections hold");
  require(!file->section(0), "the null section cannot be asked for");
  require(!file->section(sections.size() + 1), "a section past the table cannot be asked for");

  const auto symbols = file->symbols();
  for (const object_file::Symbol& symbol : symbols) walk_symbol(*file, symbol);
  require(!file->symbol(0), "the null symbol cannot be asked for");
  require(!file->symbol(symbols.size() + 1), "a symbol past the table cannot be asked for");

  for (const object_file::Segment& segment : file->load_segments()) {
    if (auto bytes = file->segment_data(segment); bytes) {
      require(quarnel_fuzz::within(*bytes, input), "segment data lies inside the input");
      quarnel_fuzz::touch(*bytes);
    }
  }
  return 0;
}
