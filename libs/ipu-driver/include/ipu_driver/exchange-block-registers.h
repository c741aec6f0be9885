// The control registers of the sixteen exchange blocks: eight in a low group
// and eight in a high group, each group a run of registers 0x400 bytes apart.
#pragma once

#include <cstdint>

namespace ipu_driver::exchange_block {

constexpr std::uint32_t kCount = 16;
constexpr std::uint32_t kPerGroup = 8;
constexpr std::uint32_t kLowGroupBase = 0x5404;    // control register of block 0
constexpr std::uint32_t kHighGroupBase = 0x1B804;  // control register of block 8
constexpr std::uint32_t kStride = 0x400;           // bytes between neighbouring blocks of a group

}  // namespace ipu_driver::exchange_block
