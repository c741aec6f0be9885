// The hardware autoloader, which copies the bootloader into tiles. The host
// streams words into the data port, programs the setup register and starts it
// through the control register, whose busy bit stays set until it is done.
#pragma once

#include <cstdint>

namespace ipu_driver::autoloader {

constexpr std::uint32_t kControl = 0x2068;    // control and status
constexpr std::uint32_t kSetup = 0x206C;
constexpr std::uint32_t kDataPort = 0x2070;   // one 32-bit word per store
constexpr std::uint32_t kBusy = 0x100;        // bit 8 of kControl: set while the autoloader runs

}  // namespace ipu_driver::autoloader
