// The system's JSON text form: two-space indentation, keys in insertion
// order, "[]" and "{}" for empty containers, control bytes escaped and every
// other byte (non-ASCII included) written unchanged.
#pragma once

#include <nlohmann/json.hpp>

#include "run-error.h"

namespace quarnel {

// The text of `value`, without a final line feed. The writer's own failure
// (a string that is not UTF-8) comes back as its message.
[[nodiscard]] Result<std::string> json_text(const nlohmann::ordered_json& value);

}  // namespace quarnel
