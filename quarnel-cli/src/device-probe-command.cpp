#include "commands.h"

namespace quarnel {

Result<void> run_device_probe(const Command::DeviceProbe&) { return tl::unexpected(RunError("device-probe is not available yet")); }

}  // namespace quarnel
