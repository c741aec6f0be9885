// The host synchronisation registers. The host hands work over by writing a
// mark of at most 16 bits into the mark register; the device acknowledges it
// by returning the register's low 16 bits to 0.
#pragma once

#include <cstdint>

namespace ipu_driver::hsp {

constexpr std::uint32_t kMark = 0x302C;        // shown by the probe as gs1
constexpr std::uint32_t kSecondary = 0x3030;   // shown by the probe as gs2
constexpr std::uint32_t kHostControl = 0x3044;
constexpr std::uint32_t kHostControlLoad = 0x800;  // written to kHostControl around a load
constexpr std::uint32_t kMarkMax = 0xFFFF;     // the largest mark the register takes
constexpr std::uint32_t kMarkBits = 0xFFFF;    // the bits compared while waiting

}  // namespace ipu_driver::hsp
