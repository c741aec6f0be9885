#include "utf8.h"

namespace quarnel {
namespace {

struct LeadRule {
  size_t length;        // bytes in the whole sequence; 0 for a byte that cannot lead
  unsigned char low;    // allowed range of the second byte, which excludes
  unsigned char high;   // overlong forms, surrogates and values past U+10FFFF
};

LeadRule lead_rule(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Bytes at the start of `s` that form a valid sequence (valid = true), or
// else the maximal prefix of one that a single U+FFFD replaces.
size_t next_sequence(std::string_view s, bool& valid) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  LeadRule rule = lead_rule(byte(0));
  valid = rule.length != 0;
  if (rule.length <= 1) return 1;
  size_t i = 1;
  for (; i < rule.length; ++i) {
    unsigned char low = i == 1 ? rule.low : 0x80;
    unsigned char high = i == 1 ? rule.high : 0xBF;
    if (i >= s.size() || byte(i) < low || byte(i) > high) {
      valid = false;
      return i;
    }
  }
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    bool valid = false;
    size_t length = next_sequence(text, valid);
    if (!valid) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    bool valid = false;
    size_t length = next_sequence(bytes, valid);
    if (valid) {
      out.append(bytes.substr(0, length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(length);
  }
  return out;
}

}  // namespace quarnel
