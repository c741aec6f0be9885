// How the link fuzz target reads one or two kernel objects and the link
// options out of a single input, and how the seed generator writes them:
//   a byte holding the number of externals (only its low two bits count),
//   the image base (4 bytes, little-endian),
//   the entry symbol's name up to a zero byte,
//   each external: its name up to a zero byte and its value (4 bytes),
//   then the first object, and when the separator follows it, the second.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz-support.h"
#include "ipu_elf/link.h"

namespace quarnel_fuzz {

inline constexpr std::string_view kObjectSeparator{"\0QUARNEL-NEXT-OBJECT\0", 21};
inline constexpr std::uint8_t kExternalCountBits = 0x3;

struct LinkInput {
  ipu_elf::LinkOptions options;
  std::vector<std::vector<std::byte>> objects;
};

inline std::optional<LinkInput> decode_link_input(std::span<const std::byte> bytes) {
  InputCursor cursor(bytes);
  LinkInput input;
  auto externals = cursor.u8();
  auto base = cursor.u32();
  auto entry = cursor.text();
  if (!externals || !base || !entry) return std::nullopt;
  input.options.image_base = *base;
  input.options.entry_symbol = *entry;
  for (std::uint8_t i = 0; i < (*externals & kExternalCountBits); ++i) {
    auto name = cursor.text();
    auto value = cursor.u32();
    if (!name || !value) return std::nullopt;
    input.options.externals[*name] = *value;
  }
  const auto rest = cursor.rest();
  const auto separator = std::as_bytes(std::span(kObjectSeparator));
  const auto split = std::search(rest.begin(), rest.end(), separator.begin(), separator.end());
  input.objects.emplace_back(rest.begin(), split);
  if (split != rest.end()) input.objects.emplace_back(split + static_cast<std::ptrdiff_t>(separator.size()), rest.end());
  return input;
}

inline std::vector<std::byte> encode_link_input(const LinkInput& input) {
  std::vector<std::byte> out;
  auto put_u32 = [&out](std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
  };
  auto put_text = [&out](std::string_view text) {
    for (char c : text) out.push_back(static_cast<std::byte>(c));
    out.push_back(std::byte{0});
  };
  out.push_back(static_cast<std::byte>(input.options.externals.size() & kExternalCountBits));
  put_u32(input.options.image_base);
  put_text(input.options.entry_symbol);
  std::size_t written = 0;
  for (const auto& [name, value] : input.options.externals) {
    if (written++ == kExternalCountBits) break;
    put_text(name);
    put_u32(value);
  }
  for (std::size_t i = 0; i < input.objects.size(); ++i) {
    if (i > 0) {
      const auto separator = std::as_bytes(std::span(kObjectSeparator));
      out.insert(out.end(), separator.begin(), separator.end());
    }
    out.insert(out.end(), input.objects[i].begin(), input.objects[i].end());
  }
  return out;
}

}  // namespace quarnel_fuzz
