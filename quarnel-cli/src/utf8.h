// UTF-8 checks for command-line texts and the display form of paths, which
// are byte strings that need not be UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace quarnel {

bool is_valid_utf8(std::string_view text);

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// How a path is shown in messages and summary lines: as typed, lossily decoded.
inline std::string display_path(std::string_view path) { return lossy_utf8(path); }

}  // namespace quarnel
