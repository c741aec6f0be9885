// The error of the whole graph compiler: a graph, option or exchange problem,
// or a failure of the tile memory planner. Neither variant has a cause.
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace ipu_compiler {

class [[nodiscard]] CompileError {
 public:
  // Declaration order is part of the interface.
  enum class Kind { kGraph, kMemory };

  // A graph, option, dimension or exchange problem: "invalid graph: {}".
  static CompileError graph(std::string text) {
    return CompileError(Kind::kGraph, std::move(text));
  }
  // An address or data-memory problem of the planner: "SRAM allocation failed: {}".
  static CompileError memory(std::string text) {
    return CompileError(Kind::kMemory, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The variant's text before the template is applied.
  const std::string& text() const { return text_; }
  std::string message() const;
  // The compiler's errors are the end of every chain.
  std::vector<std::string> causes() const { return {}; }

 private:
  CompileError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

template <class T>
using Result = tl::expected<T, CompileError>;

}  // namespace ipu_compiler
