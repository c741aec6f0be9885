#include "sha256.h"

#include <cassert>

// OpenSSL 3.0 deprecates these functions in favour of EVP, which cannot give
// the guarantee the header describes.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace ipu_package::detail {

// These functions only move bytes through a context that is already there:
// they report success whatever happens, so the results are invariants.
Sha256::Sha256() : context_{} {
  [[maybe_unused]] int ok = SHA256_Init(&context_);
  assert(ok == 1);
}

void Sha256::update(std::span<const std::byte> bytes) {
  [[maybe_unused]] int ok = SHA256_Update(&context_, bytes.data(), bytes.size());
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
  static_assert(sizeof digest == SHA256_DIGEST_LENGTH);
  [[maybe_unused]] int ok = SHA256_Final(reinterpret_cast<unsigned char*>(digest.data()), &context_);
  assert(ok == 1);
  return digest;
}

Digest sha256(std::span<const std::byte> bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

}  // namespace ipu_package::detail
