/*
 * Builds the texts of a run's errors: operating-system messages as "description (os error N)",
 * either on the heap or in a caller's buffer, and chains of context messages. It also renders the
 * final report for standard error, which gives the outermost message first and then the causes,
 * numbered only when there are two or more.
 */
#include "run-error.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quarnel {

std::string_view format_os_error(int error_number, std::span<char> buffer) {
  char description[256];
  // GNU strerror_r returns the text, which may or may not live in description.
  const char* text = ::strerror_r(error_number, description, sizeof description);
  // snprintf cuts its output at buffer.size() - 1 but returns the full length, hence the min
  // below. A 10-byte buffer given a 30-character text keeps its first 9 characters.
  int length = std::snprintf(buffer.data(), buffer.size(), "%s (os error %d)", text, error_number);
  if (length < 0 || buffer.empty()) return {};
  return std::string_view(buffer.data(), std::min(static_cast<std::size_t>(length), buffer.size() - 1));
}

std::string os_error_text(int error_number) {
  // 320 bytes hold a 256-byte description plus the " (os error N)" suffix.
  char buffer[320];
  return std::string(format_os_error(error_number, buffer));
}

RunError RunError::system(int error_number) { return RunError(os_error_text(error_number)); }

RunError RunError::output_failed() {
  RunError error("standard output could not be written");
  // With reported_ false, finish ends the run with the failure status and writes no report.
  error.reported_ = false;
  return error;
}

RunError RunError::context(std::string message) && {
  // The old message becomes the first cause, ahead of the old causes, so the list stays outermost
  // first. Wrapping "A" (cause "B") in "read x" gives causes ["A", "B"].
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  causes.push_back(std::move(message_));
  for (auto& cause : causes_) causes.push_back(std::move(cause));
  return RunError(std::move(message), std::move(causes));
}

namespace {

// Writes `text` after `lead`, continuing each further line of it behind `indent`.
void append_indented(std::string& out, const std::string& lead, const std::string& indent,
                     const std::string& text) {
  out += lead;
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  out += '\n';
}

}  // namespace

std::string render_report(const RunError& error) {
  std::string out = "Error: " + error.message() + "\n";
  const auto& causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    append_indented(out, "    ", "    ", causes.front());
    return out;
  }
  for (size_t i = 0; i < causes.size(); ++i) {
    char lead[32];
    // The index is padded to five columns, so the seven-character lead lines up with the
    // seven-space indent of continuation lines.
    std::snprintf(lead, sizeof lead, "%5zu: ", i);
    append_indented(out, lead, "       ", causes[i]);
  }
  return out;
}

}  // namespace quarnel
