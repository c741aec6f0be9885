// The text of an operating system error, as every part of the system shows it.
#pragma once

#include <string>

namespace ipu_package::detail {

// "{} (os error {})": the C library's description, then the error number.
std::string os_error_text(int error_number);

}  // namespace ipu_package::detail
