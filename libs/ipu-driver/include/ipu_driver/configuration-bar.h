// The configuration BAR: the device's register region as the kernel driver
// maps it. Registers are 32 bits wide at 4-byte aligned offsets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ipu_driver::bar {

constexpr std::size_t kSize = 0x80000;              // bytes mapped at offset 0 of the device node
constexpr std::uint32_t kRegisterBytes = 4;         // every register is one 32-bit word
constexpr std::uint32_t kLastRegister = 0x7FFFC;    // offset of the region's last word

}  // namespace ipu_driver::bar
