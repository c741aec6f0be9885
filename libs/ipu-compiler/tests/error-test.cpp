/*
 * Checks that each CompileError factory sets its kind, prefixes the message with that kind's fixed
 * text and starts with no causes.
 */
#include "ipu_compiler/error.h"

#include <gtest/gtest.h>

namespace ipu_compiler {
namespace {

TEST(CompileError, FillsEachVariantsTemplateWithoutCause) {
  CompileError graph = CompileError::graph("graph has no outputs");
  EXPECT_EQ(graph.kind(), CompileError::Kind::kGraph);
  EXPECT_EQ(graph.message(), "invalid graph: graph has no outputs");
  EXPECT_TRUE(graph.causes().empty());

  CompileError memory = CompileError::memory("address overflow");
  EXPECT_EQ(memory.kind(), CompileError::Kind::kMemory);
  EXPECT_EQ(memory.message(), "SRAM allocation failed: address overflow");
  EXPECT_TRUE(memory.causes().empty());
}

}  // namespace
}  // namespace ipu_compiler
