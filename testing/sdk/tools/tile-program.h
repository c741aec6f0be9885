// The stand-in compiler's output file (".gp"): the target it was built for,
// the kernel object and the kernel's metadata, which the object tool hands
// out again. Layout: the line "tile-program 1", the line "target <name>",
// then for "object" and "metadata" a line "<key> <byte count>" followed by
// exactly that many bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qtest::sdk {

struct TileProgram {
  std::string target;
  std::string object;    // Dedovozu ELF object bytes
  std::string metadata;  // JSON text
};

std::string encode_tile_program(const TileProgram& program);
std::optional<TileProgram> decode_tile_program(std::string_view bytes);

}  // namespace qtest::sdk
