/*
 * Builds package errors from a kind and a text. message() puts a fixed lead before the text, and
 * causes() returns that text as the single cause for every kind except Invalid.
 */
#include "ipu_package/error.h"

namespace ipu_package {

PackageError PackageError::capnp(std::string text) { return PackageError(Kind::Capnp, std::move(text)); }
PackageError PackageError::io(std::string text) { return PackageError(Kind::Io, std::move(text)); }
PackageError PackageError::utf8(std::string text) { return PackageError(Kind::Utf8, std::move(text)); }

PackageError PackageError::schema_enum(std::uint16_t value) {
  // schema_enum(7) stores "Enum value or union discriminant 7 was not present in the schema." as
  // its text, and message() then prefixes it with "unknown schema enum value: ".
  return PackageError(Kind::SchemaEnum, "Enum value or union discriminant " + std::to_string(value) +
                                            " was not present in the schema.");
}

PackageError PackageError::invalid(std::string message) {
  return PackageError(Kind::Invalid, std::move(message));
}

std::string PackageError::message() const {
  switch (kind_) {
    case Kind::Capnp:
      return "Cap'n Proto error: " + text_;
    case Kind::Io:
      return "I/O error: " + text_;
    case Kind::Utf8:
      return "invalid UTF-8 text: " + text_;
    case Kind::SchemaEnum:
      return "unknown schema enum value: " + text_;
    case Kind::Invalid:
      return "invalid package: " + text_;
  }
  // Reached only by a Kind value outside the enumerators, which gives an empty message.
  return {};
}

std::vector<std::string> PackageError::causes() const {
  switch (kind_) {
    case Kind::Capnp:
    case Kind::Io:
    case Kind::Utf8:
    case Kind::SchemaEnum:
      return {text_};
    case Kind::Invalid:
      return {};
  }
  return {};
}

}  // namespace ipu_package
