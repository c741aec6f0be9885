// Inputs for loading onto the simulated IPU, built in code: applications of
// N tiles that meet the loader's rules, bootloader object files, and
// configuration images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ipu_package/application.h"

namespace qtest {

// An application of `tiles` tiles, each beginning at 0x4C014, every tile with
// an image of its own: lengths cycle through 1, 992, 993, 3000 and 16692
// bytes (one frame, exactly one full frame, a frame and one byte, several,
// the size the runtime fixture uses), some tiles carry a second segment
// listed before the first (every other one of them starting inside a frame
// and running past its end), and physical tile numbers run backwards through
// the list (tiles - 1 first), so list position and tile number differ.
ipu_package::Application loader_application(std::size_t tiles);

// A bootloader object file: one load segment at 0x4C000 holding `image`.
std::vector<std::byte> bootloader_file(std::span<const std::byte> image);
// `size` bytes of a recognisable pattern, none of them zero.
std::vector<std::byte> bootloader_image(std::size_t size);

// A configuration image: the magic, the entry count, the (offset, value) entries.
std::vector<std::byte> configuration_image(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries);

}  // namespace qtest
