// Compares the CPU cost of two commands on a shared machine: runs them
// alternately, A B A B, and prints the medians of each one's CPU time (user
// and system, as the kernel accounts the child), of the ratio within each
// pair, and of each one's peak resident set. Alternating pairs cancels the
// slow drifts of a busy machine that a best-of-N wall clock cannot.
//
//   paired-cpu-time PAIRS COMMAND-A... -- COMMAND-B...
//
// One warm-up run of each comes first. The output is one line:
//   <A seconds> <B seconds> <A/B ratio> <A peak KiB> <B peak KiB>
// Each command's standard output is discarded; a command that fails ends the
// run with status 1.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Cost {
  double cpu_seconds = 0;
  double peak_kib = 0;
};

double seconds(const timeval& time) { return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6; }

// Runs `argv` (null-terminated) with standard output on /dev/null.
bool run(char** argv, Cost& cost) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(127);
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "paired-cpu-time: %s failed\n", argv[0]);
    return false;
  }
  cost.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  cost.peak_kib = static_cast<double>(usage.ru_maxrss);
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const long pairs = argc > 1 ? std::strtol(argv[1], &end, 10) : 0;
  int separator = 2;
  while (separator < argc && std::strcmp(argv[separator], "--") != 0) ++separator;
  if (argc < 2 || *end != '\0' || pairs < 1 || separator == 2 || separator >= argc - 1) {
    std::fprintf(stderr, "usage: paired-cpu-time PAIRS COMMAND-A... -- COMMAND-B...\n");
    return 2;
  }
  std::vector<char*> a(argv + 2, argv + separator);
  std::vector<char*> b(argv + separator + 1, argv + argc);
  a.push_back(nullptr);
  b.push_back(nullptr);

  Cost cost_a;
  Cost cost_b;
  if (!run(a.data(), cost_a) || !run(b.data(), cost_b)) return 1;
  std::vector<double> cpu_a, cpu_b, ratios, peak_a, peak_b;
  for (long i = 0; i < pairs; ++i) {
    if (!run(a.data(), cost_a) || !run(b.data(), cost_b)) return 1;
    cpu_a.push_back(cost_a.cpu_seconds);
    cpu_b.push_back(cost_b.cpu_seconds);
    // A run too short for the clock to see counts as one microsecond.
    ratios.push_back(cost_a.cpu_seconds / std::max(cost_b.cpu_seconds, 1e-6));
    peak_a.push_back(cost_a.peak_kib);
    peak_b.push_back(cost_b.peak_kib);
  }
  std::printf("%.6f %.6f %.4f %.0f %.0f\n", median(cpu_a), median(cpu_b), median(ratios), median(peak_a),
              median(peak_b));
  return 0;
}
