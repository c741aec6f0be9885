// The SHA-256 digest of a compiled kernel's object file.
#include <openssl/evp.h>

#include <cassert>

#include "ipu_elf/kernel-artifact.h"
#include "read-file.h"

namespace ipu_elf {

Result<Digest> KernelArtifact::digest() const {
  auto bytes = detail::read_whole_file(object);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  Digest digest{};
  unsigned int length = 0;
  // EVP_Digest fails only when the library cannot allocate its context.
  [[maybe_unused]] int ok = ::EVP_Digest(bytes->data(), bytes->size(), reinterpret_cast<unsigned char*>(digest.data()),
                                         &length, ::EVP_sha256(), nullptr);
  assert(ok == 1 && length == kDigestSize);
  return digest;
}

}  // namespace ipu_elf
