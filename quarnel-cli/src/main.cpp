// Process start-up: the few things that must hold before the command line is
// read, and nothing after the run but returning its status.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "quarnel-main.h"

namespace {

// A closed standard descriptor would be handed out again by the next open(),
// and a summary line could then land in an output file.
void reopen_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // The lower descriptors are open by now, so open() returns `fd` itself.
    int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a closed pipe fail as ordinary write errors instead of killing
  // the process. An ignored signal stays ignored across exec, so whoever
  // starts a child process gives it the default handling back.
  ::signal(SIGPIPE, SIG_IGN);
  reopen_closed_standard_descriptors();
  // Copying the arguments allocates, so it is quarnel::main's first step.
  return quarnel::main(argc, argv);
}
