// The error of the application package subsystem: one fixed message template
// per variant, and the wrapped lower-level failure (if any) as its cause.
// Every failure of the model, the reader and the writer is one of these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace ipu_package {

class [[nodiscard]] PackageError {
 public:
  // Declaration order is part of the interface.
  enum class Kind { Capnp, Io, Utf8, SchemaEnum, Invalid };

  // A failure of the Cap'n Proto runtime (decoding, framing, stream I/O),
  // given as the runtime's text, e.g. "Read limit exceeded".
  static PackageError capnp(std::string text);
  // An I/O error, given as its text; compression failures arrive here with
  // libzstd's error name.
  static PackageError io(std::string text);
  // A UTF-8 decoding failure, given as the decoder's text.
  static PackageError utf8(std::string text);
  // A schema enumeration value that the schema does not define.
  static PackageError schema_enum(std::uint16_t value);
  // A broken package rule, e.g. "build digest mismatch".
  static PackageError invalid(std::string message);

  Kind kind() const { return kind_; }
  // The variant's payload: the message for Invalid, the cause's text otherwise.
  const std::string& text() const { return text_; }
  // The template filled in, such as "invalid package: blob digest mismatch".
  std::string message() const;
  // The messages of the errors behind this one, outermost first: the cause's
  // text for every variant but Invalid, which has none.
  std::vector<std::string> causes() const;

  friend bool operator==(const PackageError&, const PackageError&) = default;

 private:
  PackageError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

template <class T>
using Result = tl::expected<T, PackageError>;

}  // namespace ipu_package
