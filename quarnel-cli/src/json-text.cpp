/*
 * Dumps a JSON value through the library's dump, and returns any writer exception's message as a
 * RunError instead.
 */
#include "json-text.h"

namespace quarnel {

Result<std::string> json_text(const nlohmann::ordered_json& value) {
  try {
    // The strict handler makes invalid UTF-8 throw rather than be replaced.
    return value.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception& error) {
    return tl::unexpected(RunError(error.what()));
  }
}

}  // namespace quarnel
