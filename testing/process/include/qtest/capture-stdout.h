// Captures what in-process code writes to standard output (file descriptor
// 1), so a pipeline called directly can have its summary line checked.
#pragma once

#include <functional>
#include <string>

namespace qtest {

// Runs `body` with descriptor 1 pointing at a temporary file and returns the
// bytes written there; standard output is restored afterwards.
std::string capture_stdout(const std::function<void()>& body);

}  // namespace qtest
