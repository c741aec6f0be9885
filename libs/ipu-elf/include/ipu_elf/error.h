// The error of the kernel toolchain and linker: one fixed message template
// per variant, and the wrapped error (if any) as its cause.
#pragma once

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "object_file/error.h"

namespace ipu_elf {

class [[nodiscard]] ElfError {
 public:
  // Declaration order is part of the interface.
  enum class Kind { Io, Object, Json, Tool, Link };

  // A system I/O error, from the errno value of the failing call.
  static ElfError io(int error_number);
  static ElfError object(object_file::Error error);
  static ElfError json(std::string text);
  static ElfError tool(std::string text);
  static ElfError link(std::string text);

  Kind kind() const { return kind_; }
  // The variant's payload: the rule's text for Link and Tool, the wrapped error's text otherwise.
  const std::string& text() const { return text_; }
  // The template filled in, such as "link error: missing entry symbol main".
  std::string message() const;
  // The messages of the errors behind this one, outermost first.
  std::vector<std::string> causes() const;

 private:
  ElfError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

template <class T>
using Result = tl::expected<T, ElfError>;

}  // namespace ipu_elf
