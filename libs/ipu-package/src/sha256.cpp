#include "sha256.h"

#include <cassert>
#include <cstring>

namespace ipu_package::detail {

// OpenSSL fails these calls only when it runs out of memory or is broken;
// neither is a property of the input, so they are checked as invariants.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  assert(context_ != nullptr);
  [[maybe_unused]] int ok = EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  assert(ok == 1);
}

void Sha256::update(std::span<const std::byte> bytes) {
  [[maybe_unused]] int ok = EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
  assert(ok == 1);
}

void Sha256::update(std::string_view text) { update(std::as_bytes(std::span(text))); }

void Sha256::update_le32(std::uint32_t value) {
  std::byte bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::byte>(value >> (8 * i));
  update(bytes);
}

void Sha256::update_le64(std::uint64_t value) {
  std::byte bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::byte>(value >> (8 * i));
  update(bytes);
}

Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  [[maybe_unused]] int ok =
      EVP_DigestFinal_ex(context_.get(), reinterpret_cast<unsigned char*>(digest.data()), &length);
  assert(ok == 1 && length == digest.size());
  return digest;
}

Digest sha256(std::span<const std::byte> bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

}  // namespace ipu_package::detail
