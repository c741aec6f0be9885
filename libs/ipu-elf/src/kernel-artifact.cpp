/*
 * Reads the artifact's object file whole, then inspects the bytes; a read failure returns
 * unchanged.
 */
#include "ipu_elf/kernel-artifact.h"

#include "read-file.h"

namespace ipu_elf {

Result<ObjectSummary> KernelArtifact::inspect() const {
  auto bytes = detail::read_whole_file(object);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  return inspect_object(*bytes);
}

}  // namespace ipu_elf
