/*
 * Builds the five kinds of ElfError from a text, an OS error number or an object reader error, and
 * renders them: message() prefixes the text with its kind, while causes() lists it as the single
 * cause for I/O, object and JSON errors only.
 */
#include "ipu_elf/error.h"

#include <cstring>

namespace ipu_elf {
namespace {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, possibly a static string instead of buffer, so the returned
  // pointer is what is read.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace

ElfError ElfError::io(int error_number) { return ElfError(Kind::Io, os_error_text(error_number)); }
ElfError ElfError::object(object_file::Error error) { return ElfError(Kind::Object, error.message()); }
ElfError ElfError::json(std::string text) { return ElfError(Kind::Json, std::move(text)); }
ElfError ElfError::tool(std::string text) { return ElfError(Kind::Tool, std::move(text)); }
ElfError ElfError::link(std::string text) { return ElfError(Kind::Link, std::move(text)); }

std::string ElfError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "I/O error: " + text_;
    case Kind::Object:
      return "object error: " + text_;
    case Kind::Json:
      return "JSON error: " + text_;
    case Kind::Tool:
      return "tool failed: " + text_;
    case Kind::Link:
      return "link error: " + text_;
  }
  return {};
}

std::vector<std::string> ElfError::causes() const {
  switch (kind_) {
    case Kind::Io:
    case Kind::Object:
    case Kind::Json:
      return {text_};
    case Kind::Tool:
    case Kind::Link:
      return {};
  }
  return {};
}

}  // namespace ipu_elf
