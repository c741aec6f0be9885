// Raw access to the mapped configuration BAR. Every access is one aligned
// 32-bit load or store that the compiler may neither merge, split, drop nor
// reorder against other register accesses; offsets are checked by the caller.
#pragma once

#include <cstdint>

namespace ipu_driver {

class RegisterWindow {
 public:
  // `base` is the first byte of a mapping of at least offset + 4 bytes for every offset used.
  explicit RegisterWindow(void* base) : base_(static_cast<volatile std::uint32_t*>(base)) {}

  std::uint32_t load(std::uint32_t offset) const { return base_[offset / sizeof(std::uint32_t)]; }
  void store(std::uint32_t offset, std::uint32_t value) const { base_[offset / sizeof(std::uint32_t)] = value; }

 private:
  // The only volatile in the code base: register contents are device state.
  volatile std::uint32_t* base_;
};

}  // namespace ipu_driver
