// Names in an ELF file are only handed out when they are valid UTF-8.
#pragma once

#include <string_view>

namespace object_file::detail {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

}  // namespace object_file::detail
