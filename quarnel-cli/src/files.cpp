#include "files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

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

// Reads `fd` to its end into `bytes`, which already holds the file's size as
// its capacity when that size is known; a stream of unknown length grows it.
// Returns 0, or the errno of the read that failed.
int read_to_end(int fd, std::vector<std::byte>& bytes) {
  std::byte buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

// Asks for the whole 2 MiB pages inside a large buffer to be backed by huge
// pages: filling it then takes a page fault per 2 MiB instead of per 4 KiB.
// Only advice: where the system has no huge pages, nothing changes.
void back_with_huge_pages(std::byte* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
  if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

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
  int error = 0;
  try {
    std::vector<std::byte> bytes;
    // A regular file's size is known: one buffer of exactly that size, with
    // no growth doubling the peak. A device or a pipe (/dev/zero, say) may be
    // endless, and then the memory that runs out ends the read.
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
      bytes.reserve(static_cast<std::size_t>(status.st_size));
      back_with_huge_pages(bytes.data(), bytes.capacity());
    }
    error = read_to_end(fd, bytes);
    if (error == 0) return bytes;
  } catch (const std::bad_alloc&) {
    // The partial contents are gone by now, so the report has room again.
    error = ENOMEM;
  }
  return tl::unexpected(RunError::system(error));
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
