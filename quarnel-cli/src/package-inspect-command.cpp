#include "commands.h"

namespace quarnel {

Result<void> run_package_inspect(const Command::PackageInspect&) { return tl::unexpected(RunError("package-inspect is not available yet")); }

}  // namespace quarnel
