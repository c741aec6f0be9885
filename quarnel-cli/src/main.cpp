// Process start-up: the few things that must hold before any pipeline runs.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "main.h"

namespace {

// A closed standard descriptor would be handed out again by the next open(),
// and a summary line could then land in an output file.
void reopen_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a closed pipe fail as ordinary write errors instead of killing
  // the process. An ignored signal stays ignored across exec, so the SDK tool
  // runner gives its children the default handling back.
  ::signal(SIGPIPE, SIG_IGN);
  reopen_closed_standard_descriptors();

  std::vector<std::string> args(argv, argv + argc);
  std::optional<std::string> sdk_env;
  if (const char* value = std::getenv("IPU_SDK_ENABLED")) sdk_env = value;
  return quarnel::main(args, sdk_env);
}
