// The three files a kernel compilation produces, named by path: the SDK's
// program (.gp), the Dedovozu kernel object (.o) and its metadata (.json).
#pragma once

#include <string>

#include "ipu_elf/error.h"
#include "ipu_elf/inspect.h"

namespace ipu_elf {

struct KernelArtifact {
  // Paths, as byte strings (they need not be UTF-8).
  std::string gp;
  std::string object;
  std::string metadata;

  // Reads the whole `object` file (a failure is Io) and inspects it.
  [[nodiscard]] Result<ObjectSummary> inspect() const;
};

}  // namespace ipu_elf
