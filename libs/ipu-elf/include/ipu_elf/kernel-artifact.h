// The three files a kernel compilation produces, named by path: the SDK's
// program (.gp), the Dedovozu kernel object (.o) and its metadata (.json).
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "ipu_elf/error.h"
#include "ipu_elf/inspect.h"

namespace ipu_elf {

// Bytes in a SHA-256 digest.
inline constexpr std::size_t kDigestSize = 32;
using Digest = std::array<std::byte, kDigestSize>;

struct KernelArtifact {
  // Paths, as byte strings (they need not be UTF-8).
  std::string gp;
  std::string object;
  std::string metadata;

  // Reads the whole `object` file (a failure is Io) and inspects it.
  [[nodiscard]] Result<ObjectSummary> inspect() const;

  // SHA-256 of the whole `object` file as it is on disk at the time of the
  // call (a failure to read it is Io).
  [[nodiscard]] Result<Digest> digest() const;
};

}  // namespace ipu_elf
