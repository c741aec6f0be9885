/*
 * Reads a whole file with POSIX open and read, growing a byte vector one chunk at a time until
 * read returns zero. FileDescriptor closes the descriptor on every return path.
 */
#include "read-file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ipu_elf::detail {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    // A failed open leaves a negative descriptor, which is never closed.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr std::size_t kReadChunk = 65536;  // bytes per read call

}  // namespace

Result<std::vector<std::byte>> read_whole_file(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return tl::unexpected(ElfError::io(errno));
  std::vector<std::byte> bytes;
  while (true) {
    std::size_t used = bytes.size();
    bytes.resize(used + kReadChunk);
    ssize_t n = ::read(file.get(), bytes.data() + used, kReadChunk);
    if (n < 0) {
      if (errno == EINTR) {
        // An interrupted read stored nothing, so the spare chunk is dropped and the same read is
        // retried.
        bytes.resize(used);
        continue;
      }
      return tl::unexpected(ElfError::io(errno));
    }
    bytes.resize(used + static_cast<std::size_t>(n));
    if (n == 0) return bytes;
  }
}

}  // namespace ipu_elf::detail
