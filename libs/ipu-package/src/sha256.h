// SHA-256 through OpenSSL's digest interface, both in one call and fed in
// pieces (the build digest hashes many small fields).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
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
  struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, ContextFree> context_;
};

Digest sha256(std::span<const std::byte> bytes);

}  // namespace ipu_package::detail
