#include "files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quarnel {
namespace {

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

int write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  size_t size = bytes.size();
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes nothing would otherwise be retried for ever.
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

Result<std::vector<std::byte>> read_file(const Path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(RunError::system(errno));
  FileCloser closer(fd);
  std::vector<std::byte> bytes;
  std::byte buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(RunError::system(errno));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

Result<void> write_file(const Path& path, std::span<const std::byte> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(RunError::system(errno));
  FileCloser closer(fd);
  if (int error = write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    return tl::unexpected(RunError::system(error));
  }
  return {};
}

Result<void> print(std::string_view text) {
  if (write_all(STDOUT_FILENO, text) != 0) {
    return tl::unexpected(RunError::output_failed());
  }
  return {};
}

}  // namespace quarnel
