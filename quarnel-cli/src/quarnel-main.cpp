#include "quarnel-main.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <span>
#include <string_view>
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

}  // namespace

int main(const ParserInput& input) {
  std::optional<std::variant<ParserExit, Result<void>>> finished;
  try {
    finished = parse_and_run(input);
  } catch (const std::bad_alloc&) {
    // Whatever the pipeline held is released by now; the report is written
    // outside this handler, once the exception itself is gone too.
  }
  if (!finished) {
    report_out_of_memory();
    return kFailureStatus;
  }
  std::variant<ParserExit, Result<void>>& done = *finished;
  if (auto* exit = std::get_if<ParserExit>(&done)) {
    write_best_effort(exit->stream == ParserExit::Stream::kStderr ? STDERR_FILENO : STDOUT_FILENO, exit->text);
    return exit->status;
  }
  Result<void>& outcome = std::get<Result<void>>(done);
  if (outcome) return kSuccessStatus;
  // A failed write to standard output has no report: its reader is gone.
  if (outcome.error().reported()) write_best_effort(STDERR_FILENO, render_report(outcome.error()));
  return kFailureStatus;
}

}  // namespace quarnel
