// The forked child that the resource-limit helpers share: it sets its own
// limit, runs the body, and hands back the body's text through a pipe.
#pragma once

#include <functional>
#include <string>

namespace qtest::detail {

// Runs `body` in a forked child once `limit` has returned true there, and
// returns the text the body gave back, or "child did not finish" when the
// limit could not be set or the child ended any other way (an exception
// that escaped the body, an abort, or a signal such as the one a limit sends).
std::string run_in_limited_child(const std::function<bool()>& limit, const std::function<std::string()>& body);

}  // namespace qtest::detail
