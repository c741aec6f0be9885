#include "sim-autoloader.h"

#include "hex-digest.h"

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
  std::vector<unsigned char> bytes;
  bytes.reserve(image_.size() * 4);
  for (std::uint32_t word : image_) {
    // The data port takes little-endian words: byte 0 of the image is the word's low byte.
    for (int byte = 0; byte < 4; ++byte) bytes.push_back(static_cast<unsigned char>(word >> (8 * byte)));
  }
  return {{"image", hex_bytes(bytes)}, {"drains", drains_}};
}

}  // namespace qtest
