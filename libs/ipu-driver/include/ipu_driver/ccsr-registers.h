// The chip configuration and status register (CCSR). The loader saves it,
// clears the bits that would disturb tile streaming, and writes it back.
#pragma once

#include <cstdint>

namespace ipu_driver::ccsr {

constexpr std::uint32_t kOffset = 0x2000;
// Bits 1 and 10, held clear while tile images stream in.
constexpr std::uint32_t kStreamingBits = 0x402;

}  // namespace ipu_driver::ccsr
