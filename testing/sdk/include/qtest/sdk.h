// Test access to the stand-in SDK: where its root and demo kernels are, the
// calls its tools recorded, and environment variables set for one test.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qtest/sdk-stand-in.h"

namespace qtest {

// Absolute path of the stand-in SDK root in the build tree; bin/ holds tilecc and tile-objdump.
std::string sdk_root();

// Absolute path of the stand-in's kernel sources (demo.tk and others).
std::string sdk_kernels_directory();

// Every call recorded in the file, in order; an unreadable file or a
// malformed line fails the calling test and yields what was read so far.
std::vector<sdk::ToolCall> read_tool_calls(const std::string& record_path);

// Sets (value) or removes (nullopt) an environment variable for the object's
// life, then restores the previous state. Tests run one at a time per
// process, so the process-wide environment is theirs meanwhile.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace qtest
