// The run of one process: parse the command line, run one pipeline, report.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quarnel {

// Parses `args` (argv, the program path first), runs the chosen pipeline and
// writes help, version, usage errors or the error report. Returns the exit status.
int main(const std::vector<std::string>& args, const std::optional<std::string>& sdk_env);

}  // namespace quarnel
