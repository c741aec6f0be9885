// The object-file reader's error: one fixed text per rule the reader checks.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace object_file {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& message() const { return text_; }
  // The reader's errors are the end of every chain.
  std::vector<std::string> causes() const { return {}; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

template <class T>
using Result = tl::expected<T, Error>;

}  // namespace object_file
