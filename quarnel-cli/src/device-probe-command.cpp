// device-probe: opens one IPU, reads four registers and prints them on one
// line. Apart from the driver requests of the open itself it only reads.
#include <cstdio>

#include "commands.h"
#include "files.h"
#include "ipu_driver/autoloader-registers.h"
#include "ipu_driver/ccsr-registers.h"
#include "ipu_driver/device.h"
#include "ipu_driver/hsp-registers.h"

namespace quarnel {

Result<void> run_device_probe(const Command::DeviceProbe& command) {
  auto device = ipu_driver::Device::open(command.device);
  if (!device) return tl::unexpected(RunError::from(device.error()));

  // In the order they are read and printed.
  constexpr std::uint32_t kProbed[] = {ipu_driver::ccsr::kOffset, ipu_driver::autoloader::kControl,
                                       ipu_driver::hsp::kMark, ipu_driver::hsp::kSecondary};
  std::uint32_t values[std::size(kProbed)];
  for (std::size_t i = 0; i < std::size(kProbed); ++i) {
    auto value = device->read_config(kProbed[i]);
    if (!value) return tl::unexpected(RunError::from(value.error()));
    values[i] = *value;
  }

  // gs1 and gs2 are shown by their low 16 bits, the part that carries a mark.
  constexpr std::uint32_t kShownBits = 0xFFFF;
  char line[128];
  std::snprintf(line, sizeof line, "ccsr=0x%08x autoloader=0x%08x gs1=%u gs2=%u attach=PASS\n", values[0], values[1],
                values[2] & kShownBits, values[3] & kShownBits);
  return print(line);
}

}  // namespace quarnel
