// The system's JSON text form, written straight into a string with no tree in
// between: members one per line, indented two spaces per level, ": " after a
// key, "[]" and "{}" for empty containers, integers in decimal, strings with
// quotes, backslashes and control bytes escaped and every other byte kept,
// and no line feed after the top-level value. Types that have a JSON form
// offer `void serialize(json_text::Writer&) const`; text_of turns one into
// its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace json_text {

// The writer's one failure: a string that is not UTF-8, told by where it went
// wrong. Its text is the one the system has always shown for it.
class [[nodiscard]] Error {
 public:
  // The byte at `index` of the string cannot follow what came before it.
  static Error invalid_byte(std::size_t index, unsigned char byte) { return Error(false, index, byte); }
  // The string ends inside a sequence; `last_byte` is its final byte.
  static Error incomplete(unsigned char last_byte) { return Error(true, 0, last_byte); }

  std::string message() const;
  std::vector<std::string> causes() const { return {}; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(bool incomplete, std::size_t index, unsigned char byte) : incomplete_(incomplete), index_(index), byte_(byte) {}

  bool incomplete_;
  std::size_t index_;
  unsigned char byte_;
};

template <class T>
using Result = tl::expected<T, Error>;

// Writes one value: a string, a number, or a container opened, filled with
// members (each object member a key followed by one value) and closed. A
// writer made without a string only counts the bytes, so the text's size is
// known before any of it is stored. Nesting is at most 63 levels deep.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string& out) : out_(&out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void string(std::string_view text);
  void number(std::uint64_t value);

  // An array of the range's texts or numbers.
  template <class Range>
  void strings(const Range& texts) {
    begin_array();
    for (const auto& text : texts) string(text);
    end_array();
  }
  template <class Range>
  void numbers(const Range& values) {
    begin_array();
    for (auto value : values) number(value);
    end_array();
  }

  // Bytes written (or counted) so far.
  std::size_t size() const { return size_; }
  // The first string that was not UTF-8; nothing after it is written.
  const std::optional<Error>& error() const { return fault_; }

 private:
  void put(std::string_view bytes);
  void put_escaped(std::string_view text);
  void begin_value();
  void open(char bracket);
  void close(char bracket);
  void indent(unsigned level);

  std::string* out_ = nullptr;
  std::size_t size_ = 0;
  unsigned depth_ = 0;
  std::uint64_t filled_ = 0;  // bit n: the container at depth n + 1 has a member
  // filled_ holds a bit for each open container, so no more than this many are open.
  static constexpr unsigned kMaxDepth = std::numeric_limits<decltype(filled_)>::digits - 1;
  bool after_key_ = false;
  std::optional<Error> fault_;
};

// The text of `value`, in a string whose capacity also holds `spare` more
// bytes (a line feed the caller appends, say). The text is measured first and
// then written into storage of exactly that size, so the only memory it takes
// is its own.
template <class T>
[[nodiscard]] Result<std::string> text_of(const T& value, std::size_t spare = 0) {
  Writer measure;
  value.serialize(measure);
  if (measure.error()) return tl::unexpected(*measure.error());
  std::string text;
  text.reserve(measure.size() + spare);
  Writer writer(text);
  value.serialize(writer);
  return text;
}

}  // namespace json_text
