// The run of one process: read the command line, run the one pipeline it
// names, and turn the outcome into what is printed and the exit status.
#pragma once

#include "cli.h"

namespace quarnel {

// Reads the process's arguments and the environment variables the command
// table names, then writes help, version or a usage error (statuses 0 and 2),
// or runs the chosen pipeline and writes its error report on failure (status
// 1). Memory that runs out anywhere in between, the copies of the arguments
// and the report included, is reported as the system error ENOMEM, once
// everything the run held is released. Returns the exit status.
int main(int argc, char** argv);

// The same run for a command line already read.
int main(const ParserInput& input);

}  // namespace quarnel
