#include "qtest/cpu-time.h"

#include <sys/resource.h>

#include "limited-child.h"

namespace qtest {

std::string run_with_cpu_time_limit(unsigned seconds, const std::function<std::string()>& body) {
  return detail::run_in_limited_child(
      [seconds] {
        // A fresh child has used no CPU time yet. At the soft limit the kernel
        // sends SIGXCPU, which ends the child; the hard limit a second later
        // kills it should that signal be caught.
        rlimit cap{static_cast<rlim_t>(seconds), static_cast<rlim_t>(seconds) + 1};
        return setrlimit(RLIMIT_CPU, &cap) == 0;
      },
      body);
}

}  // namespace qtest
