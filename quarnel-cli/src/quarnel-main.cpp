#include "quarnel-main.h"

#include <unistd.h>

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

}  // namespace

int main(const ParserInput& input) {
  std::variant<ParserExit, Result<void>> done = parse_and_run(input);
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
