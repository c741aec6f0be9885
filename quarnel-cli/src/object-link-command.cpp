#include "commands.h"

namespace quarnel {

Result<void> run_object_link(const Command::ObjectLink&) { return tl::unexpected(RunError("object-link is not available yet")); }

}  // namespace quarnel
