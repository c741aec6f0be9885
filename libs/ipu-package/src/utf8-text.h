// Strict UTF-8 decoding of the package's texts, reporting the first bad
// sequence by its length and position.
#pragma once

#include <string>
#include <string_view>

#include "ipu_package/error.h"

namespace ipu_package::detail {

// The bytes as text, or a Utf8 error: "invalid utf-8 sequence of {} bytes
// from index {}" (length of the bad sequence, bytes before it) or
// "incomplete utf-8 byte sequence from index {}" when the text ends inside a
// character.
[[nodiscard]] Result<std::string> decode_utf8(std::string_view bytes);

}  // namespace ipu_package::detail
