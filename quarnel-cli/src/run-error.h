// The error a run ends with: the outermost message and the messages of the
// errors behind it, and the report printed from it on standard error.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace quarnel {

class RunError {
 public:
  explicit RunError(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // A library error passed up unchanged. Every library error type offers
  // message() and causes() (the messages behind it, outermost first).
  template <class LibraryError>
  static RunError from(const LibraryError& error) {
    return RunError(error.message(), error.causes());
  }

  // The operating system's error for errno value `error_number`: "{} (os error {})".
  static RunError system(int error_number);

  // A failed write to standard output: the run stops with a failure status
  // and no report, since the reader of that output has gone away.
  static RunError output_failed();

  // Wraps this error as the cause of a front-end context message such as "read {}".
  RunError context(std::string message) &&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  bool reported() const { return reported_; }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  bool reported_ = true;
};

template <class T>
using Result = tl::expected<T, RunError>;

// "{} (os error {})" with the C library's description of the error number.
std::string os_error_text(int error_number);

// The same text written into `buffer` (cut at its end), for a report that
// must not touch the heap; returns the part of `buffer` that holds it.
std::string_view format_os_error(int error_number, std::span<char> buffer);

// The report for standard error, byte for byte, ending in a line feed.
std::string render_report(const RunError& error);

}  // namespace quarnel
