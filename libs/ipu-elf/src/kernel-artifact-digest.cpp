// The SHA-256 digest of a compiled kernel's object file.
//
// OpenSSL's SHA-256 functions on a context of our own allocate nothing and
// cannot fail. The EVP interface allocates, on first use its providers too,
// and OpenSSL 3.0 does not survive every failure there (it goes on with a lock
// it could not create), so running out of memory would crash the run instead
// of ending it in the report. EVP is what 3.0 deprecates these in favour of.
#include <openssl/sha.h>

#include <cassert>

#include "ipu_elf/kernel-artifact.h"
#include "read-file.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace ipu_elf {

Result<Digest> KernelArtifact::digest() const {
  auto bytes = detail::read_whole_file(object);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  static_assert(kDigestSize == SHA256_DIGEST_LENGTH);
  Digest digest{};
  SHA256_CTX context;
  // They report success whatever happens: the results are invariants.
  [[maybe_unused]] int ok = SHA256_Init(&context);
  assert(ok == 1);
  ok = SHA256_Update(&context, bytes->data(), bytes->size());
  assert(ok == 1);
  ok = SHA256_Final(reinterpret_cast<unsigned char*>(digest.data()), &context);
  assert(ok == 1);
  return digest;
}

}  // namespace ipu_elf
