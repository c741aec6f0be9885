// The two value readers of the command line on arbitrary text. A value one of
// them accepts must read back the same from its decimal and hexadecimal
// spellings, and an accepted symbol from NAME=DECIMAL.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "cli.h"
#include "fuzz-support.h"

namespace {

using quarnel_fuzz::require;

std::string hexadecimal(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

void check_u32(std::string_view text) {
  const auto value = quarnel::parse_u32(text);
  if (!value) {
    require(!value.error().empty(), "a refusal has a reason");
    return;
  }
  const auto decimal = quarnel::parse_u32(std::to_string(*value));
  require(decimal.has_value() && *decimal == *value, "an accepted value reads back from its decimal form");
  const auto hex = quarnel::parse_u32(hexadecimal(*value));
  require(hex.has_value() && *hex == *value, "an accepted value reads back from its hexadecimal form");
}

void check_symbol(std::string_view text) {
  const auto symbol = quarnel::parse_symbol(text);
  if (!symbol) {
    require(!symbol.error().empty(), "a refusal has a reason");
    return;
  }
  const auto& [name, value] = *symbol;
  require(!name.empty() && name.find('=') == std::string::npos, "a symbol name is not empty and holds no '='");
  const auto again = quarnel::parse_symbol(name + "=" + std::to_string(value));
  require(again.has_value() && *again == *symbol, "an accepted symbol reads back from NAME=DECIMAL");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_u32(text);
  check_symbol(text);
  return 0;
}
