#include "main.h"

#include <unistd.h>

#include <cerrno>

#include "cli.h"
#include "commands.h"

namespace quarnel {
namespace {

// Best effort: a help or report text that cannot be written is lost silently.
void write_best_effort(int fd, const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

constexpr int kFailureStatus = 1;

}  // namespace

int main(const std::vector<std::string>& args, const std::optional<std::string>& sdk_env) {
  auto parsed = parse_command_line(ParserInput{args, sdk_env});
  if (auto* exit = std::get_if<ParserExit>(&parsed)) {
    write_best_effort(exit->to_stderr ? STDERR_FILENO : STDOUT_FILENO, exit->text);
    return exit->status;
  }
  Result<void> outcome = run_command(std::get<Arguments>(parsed).command);
  if (outcome) return 0;
  if (outcome.error().reported()) write_best_effort(STDERR_FILENO, render_report(outcome.error()));
  return kFailureStatus;
}

}  // namespace quarnel
