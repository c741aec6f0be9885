#include "sim-autoloader.h"

#include <cstdio>
#include <string>

namespace qtest {

void SimAutoloader::reset() {
  image_.clear();
  drains_.clear();
  streaming_ = true;
}

void SimAutoloader::control_read() {
  if (streaming_) drains_.push_back(image_.size());
}

nlohmann::ordered_json SimAutoloader::report() const {
  if (image_.empty()) return nullptr;
  std::string hex;
  hex.reserve(image_.size() * 8);
  for (std::uint32_t word : image_) {
    // The data port takes little-endian words: byte 0 of the image is the word's low byte.
    for (int byte = 0; byte < 4; ++byte) {
      char text[3];
      std::snprintf(text, sizeof text, "%02x", (word >> (8 * byte)) & 0xFF);
      hex += text;
    }
  }
  return {{"image", hex}, {"drains", drains_}};
}

}  // namespace qtest
