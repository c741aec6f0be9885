#include "commands.h"

namespace quarnel {

Result<void> run_load(const Command::Load&) { return tl::unexpected(RunError("load is not available yet")); }

}  // namespace quarnel
