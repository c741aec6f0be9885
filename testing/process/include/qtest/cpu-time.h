// Runs code in a forked child whose CPU time is capped, so a test can show
// that an operation's cost stays bounded without measuring any clock: the
// cap is set far above what the operation needs, and far below what it
// would take if the bound were lost.
#pragma once

#include <functional>
#include <string>

namespace qtest {

// Runs `body` in a forked child that may use `seconds` of CPU time, user and
// system together, and returns the text the body gave back, or "child did not
// finish" when the kernel ended it at the cap or it ended any other way (an
// exception that escaped the body, or an abort).
std::string run_with_cpu_time_limit(unsigned seconds, const std::function<std::string()>& body);

}  // namespace qtest
