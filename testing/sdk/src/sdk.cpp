#include "qtest/sdk.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include "qtest/temp-dir.h"

namespace qtest {

std::string sdk_root() { return QTEST_SDK_ROOT; }

std::string sdk_kernels_directory() { return QTEST_SDK_KERNELS; }

std::vector<sdk::ToolCall> read_tool_calls(const std::string& record_path) {
  std::vector<sdk::ToolCall> calls;
  // A missing file is not a failure: it means no tool was called.
  if (!file_exists(record_path)) return calls;  // no tool was called
  std::string text = read_file(record_path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Every record must end in a line feed; a last line without one fails the test and is dropped.
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated call record in " << record_path;
      break;
    }
    auto call = sdk::decode_tool_call(std::string_view(text).substr(start, end - start));
    if (!call) {
      ADD_FAILURE() << "malformed call record in " << record_path;
      break;
    }
    calls.push_back(std::move(*call));
    start = end + 1;
  }
  return calls;
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied before setenv or unsetenv can change the string getenv returned.
  if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// When the variable had no value before, it is removed, whatever the constructor set.
ScopedEnvironment::~ScopedEnvironment() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace qtest
