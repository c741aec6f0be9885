// The run of one process: read the command line, run the one pipeline it
// names, and turn the outcome into what is printed and the exit status.
#pragma once

#include "cli.h"

namespace quarnel {

// Writes help, version or a usage error (statuses 0 and 2), or runs the
// chosen pipeline and writes its error report on failure (status 1). Memory
// that runs out where no step expected it is reported as the system error
// ENOMEM, once everything the run held is released. Returns the exit status.
int main(const ParserInput& input);

}  // namespace quarnel
