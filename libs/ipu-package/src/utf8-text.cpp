#include "utf8-text.h"

#include <cstdint>
#include <optional>

namespace ipu_package::detail {
namespace {

constexpr std::uint8_t kContinuationLow = 0x80;
constexpr std::uint8_t kContinuationHigh = 0xBF;

bool is_continuation(std::uint8_t byte) { return byte >= kContinuationLow && byte <= kContinuationHigh; }

// The allowed range of the second byte after a lead byte; it is narrower than
// the continuation range where overlong forms, surrogates or code points
// above U+10FFFF would start.
struct SecondByteRange {
  std::uint8_t low;
  std::uint8_t high;
};

SecondByteRange second_byte_range(std::uint8_t lead) {
  switch (lead) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {kContinuationLow, kContinuationHigh};
  }
}

// Number of bytes of the character a lead byte starts, or 0 for a byte that starts none.
int sequence_width(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

struct Failure {
  size_t index;
  std::optional<int> length;  // none: the text ends inside the character
};

// Checks the character starting at `index`; on success returns its width via `width`.
std::optional<Failure> check_character(std::string_view bytes, size_t index, int& width) {
  auto byte_at = [&](size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  std::uint8_t lead = byte_at(index);
  width = sequence_width(lead);
  if (width == 0) return Failure{index, 1};
  for (int k = 1; k < width; ++k) {
    if (index + k >= bytes.size()) return Failure{index, std::nullopt};
    std::uint8_t byte = byte_at(index + k);
    bool fits = k == 1 ? byte >= second_byte_range(lead).low && byte <= second_byte_range(lead).high
                       : is_continuation(byte);
    if (!fits) return Failure{index, k};
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> decode_utf8(std::string_view bytes) {
  size_t index = 0;
  while (index < bytes.size()) {
    int width = 0;
    if (std::optional<Failure> failure = check_character(bytes, index, width)) {
      if (!failure->length) {
        return tl::unexpected(
            PackageError::utf8("incomplete utf-8 byte sequence from index " + std::to_string(failure->index)));
      }
      return tl::unexpected(PackageError::utf8("invalid utf-8 sequence of " + std::to_string(*failure->length) +
                                               " bytes from index " + std::to_string(failure->index)));
    }
    index += static_cast<size_t>(width);
  }
  return std::string(bytes);
}

}  // namespace ipu_package::detail
