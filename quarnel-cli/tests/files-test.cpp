// The front end's whole-file writes, against a descriptor whose write takes
// no bytes: write() is interposed for this test binary and passes every call
// on to the kernel unless a test has armed it.
#include "files.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "qtest/temp-dir.h"

namespace {

// While armed, write() takes nothing and says so by returning 0; after this
// many calls it fails with ENOSPC, so a writer that loops on 0 ends anyway.
constexpr int kZeroWritesBeforeGivingUp = 100;
bool zero_writes_armed = false;
int zero_write_calls = 0;

// Arms the interposed write() for the lifetime of the object.
class ZeroWrites {
 public:
  ZeroWrites() {
    zero_write_calls = 0;
    zero_writes_armed = true;
  }
  ZeroWrites(const ZeroWrites&) = delete;
  ZeroWrites& operator=(const ZeroWrites&) = delete;
  ~ZeroWrites() { zero_writes_armed = false; }
};

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  if (!zero_writes_armed) return ::syscall(SYS_write, fd, data, size);
  if (++zero_write_calls > kZeroWritesBeforeGivingUp) {
    errno = ENOSPC;
    return -1;
  }
  return 0;
}

namespace quarnel {
namespace {

// A write that takes no bytes ends the writer at once with EIO, after one
// call: looping on it would never finish, and treating it as done would lose
// the bytes.
TEST(WriteFile, AWriteThatTakesNoBytesEndsWithAnInputOutputError) {
  qtest::TempDir dir;
  const std::string path = dir.file("image.bin");
  const std::byte bytes[4] = {};
  Result<void> written;
  int calls = 0;
  {
    ZeroWrites armed;
    written = write_file(path, bytes);
    calls = zero_write_calls;
  }
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "Input/output error (os error 5)");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(qtest::read_file(path), "");  // created, and left as it is
}

}  // namespace
}  // namespace quarnel
