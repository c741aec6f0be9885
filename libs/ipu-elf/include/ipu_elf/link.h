// The kernel object linker: turns kernel objects into one flat memory image at
// a base address, keeping only the sections reachable from the entry symbol.
// Image byte i belongs at address base + i; the image has no header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ipu_elf/error.h"

namespace ipu_elf {

// Symbol values by name, in byte-wise name order; looked up with string views.
using SymbolTable = std::map<std::string, std::uint32_t, std::less<>>;

struct LinkOptions {
  std::uint32_t image_base = 0;  // address of the image's first byte
  std::string entry_symbol;      // roots reachability; its final value becomes the entry
  // Extra symbols; each replaces a defined value of the same name.
  std::unordered_map<std::string, std::uint32_t> externals;
};

struct LinkedImage {
  std::uint32_t base = 0;
  std::uint32_t entry = 0;
  std::vector<std::byte> bytes;  // alignment gaps and uninitialised data are zero
  // Defined symbols of the placed sections (local ones included) and the externals.
  SymbolTable symbols;
};

// Links `objects` (each the whole content of one object file, in link order).
// Reader failures are ElfError::Object; every rule of the link is ElfError::Link.
[[nodiscard]] Result<LinkedImage> link(std::span<const std::vector<std::byte>> objects,
                                       const LinkOptions& options);

}  // namespace ipu_elf
