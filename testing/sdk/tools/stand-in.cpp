#include "stand-in.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "io.h"
#include "number-text.h"

namespace qtest::sdk {
namespace {

constexpr int kHarnessFailure = 125;

[[noreturn]] void harness_failure(const std::string& text) {
  std::fprintf(stderr, "stand-in SDK: %s\n", text.c_str());
  // 125 sets harness problems apart from the statuses the tools themselves return.
  std::exit(kHarnessFailure);
}

std::optional<FaultAction> parse_action(std::string_view name) {
  if (name == "exit") return FaultAction::kExit;
  if (name == "signal") return FaultAction::kSignal;
  if (name == "machine") return FaultAction::kMachine;
  if (name == "truncate") return FaultAction::kTruncate;
  return std::nullopt;
}

// "<action>:<number>"
std::optional<Fault> parse_fault(std::string_view text) {
  // Splits at the first ':'; "exit:3" gives kExit with 3, while "exit" or "exit:x" gives nullopt.
  // The number may be "0x" hexadecimal.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto action = parse_action(text.substr(0, colon));
  auto value = parse_unsigned(text.substr(colon + 1));
  if (!action || !value) return std::nullopt;
  return Fault{*action, *value};
}

}  // namespace

void record_call(int argc, char** argv) {
  const char* path = std::getenv(kRecordVariable);
  if (path == nullptr) return;
  // With a null new action, sigaction only reads the current disposition; nothing is changed.
  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  ToolCall call{std::vector<std::string>(argv, argv + argc), current.sa_handler == SIG_DFL};
  // O_APPEND adds one line per call, so several tool runs share one record file.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0 || !write_all(fd, encode_tool_call(call) + "\n")) harness_failure("cannot write the call record");
  ::close(fd);
}

std::optional<Fault> fault_for(std::string_view tool) {
  const char* requested = std::getenv(kFaultVariable);
  if (requested == nullptr) return std::nullopt;
  std::string_view rest(requested);
  // Entries are checked up to the first match only: with "a=exit:1,b=bad", tool a gets exit:1 with
  // no error, while any other tool reaches "b=bad" and ends with 125.
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t equals = entry.find('=');
    // An entry without '=' counts as malformed.
    auto fault = equals == std::string_view::npos ? std::nullopt : parse_fault(entry.substr(equals + 1));
    if (!fault) harness_failure("malformed fault request '" + std::string(entry) + "'");
    if (entry.substr(0, equals) == tool) return fault;
  }
  return std::nullopt;
}

void apply_ending_fault(const std::optional<Fault>& fault) {
  if (!fault) return;
  if (fault->action == FaultAction::kExit) std::exit(static_cast<int>(fault->value));
  if (fault->action == FaultAction::kSignal) {
    int number = static_cast<int>(fault->value);
    ::signal(number, SIG_DFL);
    ::raise(number);
    harness_failure("signal " + std::to_string(number) + " did not end the tool");
  }
}

}  // namespace qtest::sdk
