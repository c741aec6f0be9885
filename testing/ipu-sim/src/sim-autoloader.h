// The simulated hardware autoloader's view of the host: the words streamed
// into its data port and where the host paused the stream to read the
// control register. A control write that does not start the autoloader
// begins a new image; a start ends the stream.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace qtest {

class SimAutoloader {
 public:
  // A host write to the control register that does not set the busy bit.
  void reset();
  void started() { streaming_ = false; }
  void word_streamed(std::uint32_t word) { image_.push_back(word); }
  void control_read();

  // {"image": the streamed bytes in lower-case hexadecimal, "drains": the
  // number of words streamed at each control read while streaming}, or null
  // when nothing was streamed.
  nlohmann::ordered_json report() const;

 private:
  std::vector<std::uint32_t> image_;
  std::vector<std::size_t> drains_;
  bool streaming_ = false;
};

}  // namespace qtest
