/*
 * Formats an error for display by prefixing its text with a phrase naming its kind.
 */
#include "ipu_compiler/error.h"

namespace ipu_compiler {

std::string CompileError::message() const {
  switch (kind_) {
    case Kind::kGraph:
      return "invalid graph: " + text_;
    case Kind::kMemory:
      return "SRAM allocation failed: " + text_;
  }
  return {};
}

}  // namespace ipu_compiler
