#include "json_text/writer.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <iterator>
#include <limits>

namespace json_text {
namespace {

constexpr unsigned kIndentWidth = 2;
constexpr std::string_view kSpaces = "                                ";
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The escape of an ASCII byte, or an empty view when it is written as it is.
// `buffer` holds the \u00XX form of the control bytes without a short form.
std::string_view escape_of(unsigned char byte, char (&buffer)[6]) {
  switch (byte) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      break;
  }
  if (byte >= 0x20) return {};
  buffer[0] = '\\';
  buffer[1] = 'u';
  buffer[2] = '0';
  buffer[3] = '0';
  buffer[4] = kHexDigits[byte >> 4];
  buffer[5] = kHexDigits[byte & 0xF];
  return {buffer, sizeof buffer};
}

// The bytes a sequence that starts with `lead` (0x80 or above) takes, or 0
// when no sequence starts with it: continuation bytes, the overlong leads
// 0xC0 and 0xC1, and leads past U+10FFFF.
unsigned sequence_length(unsigned char lead) {
  if (lead < 0xC2 || lead > 0xF4) return 0;
  return lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Whether `byte` may stand at place `k` (from 1) of the sequence led by
// `lead`. The second byte's range rules out overlong forms, surrogates and
// values past U+10FFFF.
bool continues(unsigned char lead, std::size_t k, unsigned char byte) {
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (k == 1) {
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  return byte >= low && byte <= high;
}

}  // namespace

void Writer::put(std::string_view bytes) {
  if (fault_) return;
  size_ += bytes.size();
  if (out_ != nullptr) out_->append(bytes);
}

void Writer::indent(unsigned level) {
  for (std::size_t left = std::size_t{level} * kIndentWidth; left > 0;) {
    std::size_t chunk = std::min(left, kSpaces.size());
    put(kSpaces.substr(0, chunk));
    left -= chunk;
  }
}

// Every value but the top-level one and an object member's value starts a
// new line in its container, after a comma when it is not the first.
void Writer::begin_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
  put((filled_ & bit) != 0 ? ",\n" : "\n");
  filled_ |= bit;
  indent(depth_);
}

void Writer::open(char bracket) {
  begin_value();
  assert(depth_ < kMaxDepth);
  put(std::string_view(&bracket, 1));
  ++depth_;
  filled_ &= ~(std::uint64_t{1} << (depth_ - 1));
}

void Writer::close(char bracket) {
  assert(depth_ > 0 && !after_key_);
  const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
  --depth_;
  if ((filled_ & bit) != 0) {
    put("\n");
    indent(depth_);
  }
  put(std::string_view(&bracket, 1));
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
  begin_value();
  put_escaped(name);
  put(": ");
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  begin_value();
  put_escaped(text);
}

void Writer::number(std::uint64_t value) {
  begin_value();
  char digits[std::numeric_limits<std::uint64_t>::digits10 + 1];
  auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), value);
  assert(error == std::errc());
  put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// Writes the text in quotes, in runs of bytes that need no escape, and checks
// that it is UTF-8 on the way.
void Writer::put_escaped(std::string_view text) {
  if (fault_) return;
  put("\"");
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const unsigned length = sequence_length(byte);
      if (length == 0) {
        fault_ = Error::invalid_byte(i, byte);
        return;
      }
      for (std::size_t k = 1; k < length; ++k) {
        if (i + k == text.size()) {
          fault_ = Error::incomplete(static_cast<unsigned char>(text.back()));
          return;
        }
        const auto next = static_cast<unsigned char>(text[i + k]);
        if (!continues(byte, k, next)) {
          fault_ = Error::invalid_byte(i + k, next);
          return;
        }
      }
      i += length;
      continue;
    }
    char buffer[6];
    if (std::string_view escape = escape_of(byte, buffer); !escape.empty()) {
      put(text.substr(run, i - run));
      put(escape);
      run = i + 1;
    }
    ++i;
  }
  put(text.substr(run));
  put("\"");
}

std::string Error::message() const {
  const char hex[] = {'0', 'x', kUpperHexDigits[byte_ >> 4], kUpperHexDigits[byte_ & 0xF]};
  const std::string byte(hex, sizeof hex);
  if (incomplete_) return "[json.exception.type_error.316] incomplete UTF-8 string; last byte: " + byte;
  return "[json.exception.type_error.316] invalid UTF-8 byte at index " + std::to_string(index_) + ": " + byte;
}

}  // namespace json_text
