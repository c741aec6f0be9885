#include "ipu_elf/kernel-artifact.h"

namespace ipu_elf {

Result<ObjectSummary> KernelArtifact::inspect() const { return tl::unexpected(ElfError::io(2)); }

}  // namespace ipu_elf
