// The SHA-256 digest of a compiled kernel's object file.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <vector>

#include "ipu_elf/kernel-artifact.h"

namespace ipu_elf {
namespace {

constexpr std::size_t kReadChunk = 65536;  // bytes per read(2)

Result<std::vector<std::byte>> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(ElfError::io(errno));
  std::vector<std::byte> bytes;
  std::vector<std::byte> chunk(kReadChunk);
  while (true) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return tl::unexpected(ElfError::io(error));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

Result<Digest> KernelArtifact::digest() const {
  auto bytes = read_whole_file(object);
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
