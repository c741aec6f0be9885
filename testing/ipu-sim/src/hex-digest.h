// Bytes as lower-case hexadecimal, and their SHA-256 the same way: how the
// simulator's report shows images and what tiles received. Shared by the
// simulator and the test helpers that read its report.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>

namespace qtest {

inline std::string hex_bytes(std::span<const unsigned char> bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", byte);
    hex += text;
  }
  return hex;
}

inline std::string sha256_hex(std::span<const std::byte> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hex_bytes({digest, length});
}

}  // namespace qtest
