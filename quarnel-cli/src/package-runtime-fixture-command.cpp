#include "commands.h"

namespace quarnel {

Result<void> run_package_runtime_fixture(const Command::PackageRuntimeFixture&) { return tl::unexpected(RunError("package-runtime-fixture is not available yet")); }

}  // namespace quarnel
