// The three files of one compiled kernel, as named by the SDK toolchain.
// An artifact only names the files; it holds none of their contents.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>

#include "ipu_elf/error.h"

namespace ipu_elf {

// Bytes in a SHA-256 digest.
inline constexpr std::size_t kDigestSize = 32;
using Digest = std::array<std::byte, kDigestSize>;

struct KernelArtifact {
  std::filesystem::path gp;        // the compiler's output
  std::filesystem::path object;    // the Dedovozu kernel object
  std::filesystem::path metadata;  // the kernel's metadata (JSON)

  // SHA-256 of the whole object file as it is on disk now; `Io` when it cannot be read.
  [[nodiscard]] Result<Digest> digest() const;
};

}  // namespace ipu_elf
