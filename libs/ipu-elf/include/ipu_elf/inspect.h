// Checks that a byte buffer is a Dedovozu kernel object (little-endian ELF32,
// machine 0xF8) and summarises it: its sections, the symbols it defines and
// needs, and the relocation types it uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ipu_elf/error.h"
#include "json_text/writer.h"

namespace ipu_elf {

struct ObjectSummary {
  std::string architecture;
  std::vector<std::string> sections;           // header order, unreadable names left out
  std::vector<std::string> defined_symbols;    // sorted byte-wise, repeats kept
  std::vector<std::string> undefined_symbols;  // sorted byte-wise, repeats kept
  std::vector<std::uint32_t> relocation_types; // ascending, each value once

  ObjectSummary(std::string architecture_name, std::vector<std::string> section_names,
                std::vector<std::string> defined, std::vector<std::string> undefined,
                std::vector<std::uint32_t> types);
  // A summary is moved, never copied.
  ObjectSummary(const ObjectSummary&) = delete;
  ObjectSummary& operator=(const ObjectSummary&) = delete;
  ObjectSummary(ObjectSummary&&) = default;
  ObjectSummary& operator=(ObjectSummary&&) = default;

  // The summary as one JSON object, keys in field order.
  void serialize(json_text::Writer& writer) const;
};

// Inspection reads only `object`; nothing is kept after the call.
[[nodiscard]] Result<ObjectSummary> inspect_object(std::span<const std::byte> object);

}  // namespace ipu_elf
