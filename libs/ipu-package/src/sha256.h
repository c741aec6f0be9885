// SHA-256 through OpenSSL, both in one call and fed in pieces (the build
// digest hashes many small fields).
//
// It uses OpenSSL's SHA-256 functions on a context of its own rather than the
// EVP interface: they allocate nothing and cannot fail. EVP allocates a
// context and, on first use, the library's providers, and OpenSSL 3.0 does
// not survive every allocation of that first use failing (it goes on with a
// lock it could not create), so running out of memory there would crash the
// run instead of ending it in the report.
#pragma once

#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ipu_package/application.h"

namespace ipu_package::detail {

class Sha256 {
 public:
  Sha256();

  void update(std::span<const std::byte> bytes);
  void update(std::string_view text);
  void update_le32(std::uint32_t value);
  void update_le64(std::uint64_t value);
  Digest finish();

 private:
  SHA256_CTX context_;
};

Digest sha256(std::span<const std::byte> bytes);

}  // namespace ipu_package::detail
