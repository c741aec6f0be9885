/*
 * Whole-file POSIX reads and writes that retry on EINTR and on short writes; each closes its
 * descriptor and then restores errno, so callers can still report the failure with strerror.
 */
#include "io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qtest::sdk {

std::optional<std::string> read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // n == 0 is end of file and returns what was read; n < 0 is a real read error.
    if (n <= 0) {
      int error = errno;
      ::close(fd);
      // close may overwrite errno, so the value saved before it is put back.
      errno = error;
      if (n < 0) return std::nullopt;
      return bytes;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A short write just drops the written prefix and loops for the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool write_whole(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool written = write_all(fd, bytes);
  int error = errno;
  ::close(fd);
  errno = error;
  return written;
}

}  // namespace qtest::sdk
