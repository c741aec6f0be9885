#include "quarnel-main.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "commands.h"
#include "files.h"

namespace quarnel {
namespace {

constexpr int kSuccessStatus = 0;
constexpr int kFailureStatus = 1;

// Best effort: help, a usage error or the report that cannot be written is
// lost without further notice, and the status stays what it was.
void write_best_effort(int fd, const std::string& text) {
  static_cast<void>(write_all(fd, text));  // nowhere left to report a failure
}

// Parses and runs. The parsed command and everything its pipeline built are
// released when this returns, before any report is written.
std::variant<ParserExit, Result<void>> parse_and_run(const ParserInput& input) {
  std::variant<Arguments, ParserExit> parsed = parse_command_line(input);
  if (auto* exit = std::get_if<ParserExit>(&parsed)) return std::move(*exit);
  return run_command(std::get<Arguments>(parsed).command);
}

// The report of a run that ran out of memory: the system error ENOMEM, with
// no cause. Built on the stack, since the heap may still be too full.
void report_out_of_memory() {
  constexpr std::string_view kLead = "Error: ";
  char report[384];
  std::copy(kLead.begin(), kLead.end(), report);
  std::span<char> rest = std::span(report).subspan(kLead.size());
  std::string_view message = format_os_error(ENOMEM, rest.first(rest.size() - 1));
  report[kLead.size() + message.size()] = '\n';
  static_cast<void>(write_all(STDERR_FILENO, std::string_view(report, kLead.size() + message.size() + 1)));
}

// What the run prints and its status, once it has run. A report that cannot
// be rendered for lack of memory becomes the out-of-memory report.
int finish(std::variant<ParserExit, Result<void>>& done) {
  if (auto* exit = std::get_if<ParserExit>(&done)) {
    write_best_effort(exit->stream == ParserExit::Stream::kStderr ? STDERR_FILENO : STDOUT_FILENO, exit->text);
    return exit->status;
  }
  Result<void>& outcome = std::get<Result<void>>(done);
  if (outcome) return kSuccessStatus;
  // A failed write to standard output has no report: its reader is gone.
  if (!outcome.error().reported()) return kFailureStatus;
  bool rendered = false;
  try {
    write_best_effort(STDERR_FILENO, render_report(outcome.error()));
    rendered = true;
  } catch (const std::bad_alloc&) {
    // Reported below, once the exception is gone.
  }
  if (!rendered) report_out_of_memory();
  return kFailureStatus;
}

// Runs the whole process: `read_input` makes the command line's copy, and
// everything it and the pipeline allocate is inside the handled region.
template <class ReadInput>
int guarded_main(const ReadInput& read_input) {
  std::optional<std::variant<ParserExit, Result<void>>> finished;
  try {
    finished = parse_and_run(read_input());
  } catch (const std::bad_alloc&) {
    // Whatever the pipeline held is released by now; the report is written
    // outside this handler, once the exception itself is gone too.
  }
  if (!finished) {
    report_out_of_memory();
    return kFailureStatus;
  }
  return finish(*finished);
}

ParserInput process_input(int argc, char** argv) {
  ParserInput input;
  input.args.assign(argv, argv + argc);
  for (std::string_view name : environment_names()) {
    if (const char* value = std::getenv(std::string(name).c_str())) input.env.emplace(name, value);
  }
  return input;
}

// Memory held from the start of the run until an allocation first fails.
// Releasing it then leaves room for the exception that reports the failure:
// the C++ runtime takes that from the heap, or else from an emergency pool
// that it could not make if memory was already short as the process started,
// and without either it terminates the process. A run that cannot even get
// this much ends at once with the out-of-memory report.
class OutOfMemoryReserve {
 public:
  OutOfMemoryReserve() : previous_(std::set_new_handler(release_and_fail)) { reserve_ = std::malloc(kBytes); }
  ~OutOfMemoryReserve() {
    std::set_new_handler(previous_);
    std::free(std::exchange(reserve_, nullptr));
  }
  OutOfMemoryReserve(const OutOfMemoryReserve&) = delete;
  OutOfMemoryReserve& operator=(const OutOfMemoryReserve&) = delete;

  bool held() const { return reserve_ != nullptr; }

 private:
  // Below the C library's threshold for separate mappings, so that freeing
  // it returns it to the heap that the exception is allocated from.
  static constexpr std::size_t kBytes = 16 << 10;

  // operator new calls this when the heap refuses; it throws instead of
  // retrying, so the reserve is left for the exception.
  [[noreturn]] static void release_and_fail() {
    std::free(std::exchange(reserve_, nullptr));
    throw std::bad_alloc();
  }

  static inline void* reserve_ = nullptr;
  std::new_handler previous_;
};

}  // namespace

int main(int argc, char** argv) {
  const OutOfMemoryReserve reserve;
  if (!reserve.held()) {
    report_out_of_memory();
    return kFailureStatus;
  }
  return guarded_main([&] { return process_input(argc, argv); });
}

int main(const ParserInput& input) {
  return guarded_main([&]() -> const ParserInput& { return input; });
}

}  // namespace quarnel
