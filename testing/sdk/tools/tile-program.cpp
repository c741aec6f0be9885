/*
 * Encodes and decodes the ".gp" container: two text lines, then two blocks, each prefixed with its
 * length. decode_tile_program takes pieces off the front of a view in the same order
 * encode_tile_program writes them and rejects any mismatch, including trailing bytes. Blocks are
 * counted in exact bytes, so they may hold newlines or any byte.
 */
#include "tile-program.h"

#include <charconv>

namespace qtest::sdk {
namespace {

constexpr std::string_view kMagicLine = "tile-program 1";

// Takes "<text>\n" from the front of `bytes`.
std::optional<std::string_view> take_line(std::string_view& bytes) {
  size_t end = bytes.find('\n');
  // A final line without '\n' is treated as missing.
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = bytes.substr(0, end);
  bytes.remove_prefix(end + 1);
  return line;
}

// Takes "<key> <count>\n" and the count bytes after it.
std::optional<std::string> take_block(std::string_view& bytes, std::string_view key) {
  auto line = take_line(bytes);
  // The key must be followed by exactly one space, so "objects 3", "object" or "object" with no
  // count all fail.
  if (!line || !line->starts_with(key) || line->size() <= key.size() || (*line)[key.size()] != ' ') {
    return std::nullopt;
  }
  std::string_view digits = line->substr(key.size() + 1);
  size_t count = 0;
  // from_chars takes plain decimal digits only, so an empty count, "+3", "-1" or " 3" fails.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // A count larger than what remains rejects a truncated file.
  if (error != std::errc() || end != digits.data() + digits.size() || count > bytes.size()) return std::nullopt;
  std::string block(bytes.substr(0, count));
  bytes.remove_prefix(count);
  return block;
}

}  // namespace

std::string encode_tile_program(const TileProgram& program) {
  std::string out(kMagicLine);
  // A target containing '\n' would not decode back to the same value.
  out += "\ntarget " + program.target + "\n";
  out += "object " + std::to_string(program.object.size()) + "\n" + program.object;
  out += "metadata " + std::to_string(program.metadata.size()) + "\n" + program.metadata;
  return out;
}

std::optional<TileProgram> decode_tile_program(std::string_view bytes) {
  auto magic = take_line(bytes);
  auto target = take_line(bytes);
  // The magic line must match exactly, version number included.
  if (!magic || *magic != kMagicLine || !target || !target->starts_with("target ")) return std::nullopt;
  TileProgram program;
  program.target = target->substr(std::string_view("target ").size());
  auto object = take_block(bytes, "object");
  if (!object) return std::nullopt;
  auto metadata = take_block(bytes, "metadata");
  // Any bytes after the metadata block make the whole file invalid.
  if (!metadata || !bytes.empty()) return std::nullopt;
  program.object = std::move(*object);
  program.metadata = std::move(*metadata);
  return program;
}

}  // namespace qtest::sdk
