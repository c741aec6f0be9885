// Numbers as the stand-in tools read them: decimal, or hexadecimal after "0x".
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qtest::sdk {

// The whole text as an unsigned number; nullopt for anything else.
inline std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace qtest::sdk
