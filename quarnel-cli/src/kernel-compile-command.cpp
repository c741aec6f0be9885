#include "commands.h"

namespace quarnel {

Result<void> run_kernel_compile(const Command::KernelCompile&) { return tl::unexpected(RunError("kernel-compile is not available yet")); }

}  // namespace quarnel
