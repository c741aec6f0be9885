// The SDK's kernel toolchain: where its compiler and object tool live, and the
// three tool runs that turn one kernel source into a checked kernel artifact.
// Whether the tools exist is found out only when they are run.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "ipu_elf/error.h"
#include "ipu_elf/kernel-artifact.h"

namespace ipu_elf {

struct Toolchain {
  std::filesystem::path tilecc;        // the kernel compiler
  std::filesystem::path tile_objdump;  // the object tool
  std::string target;                  // the hardware generation both tools build for

  // The tools under <sdk_root>/bin; a relative root stays relative. Looks at
  // nothing on disk.
  static Toolchain from_sdk(std::filesystem::path sdk_root);

  // Creates `output_directory` (with its parents) if missing, runs the
  // compiler, then the object tool's extract and metadata commands into
  // <output_directory>/<kernel_name>{.gp,.o,.json}, and checks that the object
  // is a Dedovozu kernel object. The first failure is returned; files written
  // before it stay.
  [[nodiscard]] Result<KernelArtifact> compile(std::filesystem::path source, std::filesystem::path output_directory,
                                               const std::string& kernel_name,
                                               std::span<const std::string> flags) const;
};

}  // namespace ipu_elf
