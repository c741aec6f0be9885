#include "commands.h"

namespace quarnel {

Result<void> run_object_inspect(const Command::ObjectInspect&) { return tl::unexpected(RunError("object-inspect is not available yet")); }

}  // namespace quarnel
