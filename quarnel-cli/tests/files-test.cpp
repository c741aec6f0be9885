// The front end's whole-file reads and writes. The writes are tried against a
// descriptor whose write takes no bytes: write() is interposed for this test
// binary and passes every call on to the kernel unless a test has armed it.
#include "files.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

std::string text_of(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Whether `address` lies in a mapping of the file `path` (a line of
// /proc/self/maps: "begin-end perms offset device inode path").
bool is_mapped_from(const void* address, const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::string perms, offset, device, inode, name;
    fields >> std::hex >> begin >> dash >> end >> perms >> offset >> device >> inode >> name;
    if (begin <= at && at < end) return name == path;
  }
  return false;
}

// A regular file's bytes come mapped from the file, not copied; whatever has
// no size to map (an empty file, a device, a /proc file whose size reads 0)
// is read. Either way the bytes and every failure are read_file's.
TEST(MapFile, GivesReadFilesBytesAndFailuresMappingOnlyRegularFiles) {
  qtest::TempDir dir;
  std::string pages(3 * 4096 + 5, 'q');
  pages[0] = '\x7f';
  pages.back() = '!';
  const struct {
    std::string path;
    bool mapped;
  } cases[] = {
      {dir.write("pages.o", pages), true},
      {dir.write("one.o", "x"), true},
      {dir.write("empty.o", ""), false},
      {"/dev/null", false},
      {"/proc/self/status", false},
      {dir.file("missing.o"), false},
      {dir.path(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Result<FileBytes> mapped = map_file(c.path);
    Result<std::vector<std::byte>> read = read_file(c.path);
    ASSERT_EQ(mapped.has_value(), read.has_value());
    if (!read) {
      EXPECT_EQ(mapped.error().message(), read.error().message());
      continue;
    }
    // A move (as into the Result) keeps the bytes where they are valid.
    FileBytes file = std::move(*mapped);
    if (c.path.starts_with("/proc/")) {
      EXPECT_TRUE(text_of(file.bytes()).starts_with("Name:"));
    } else {
      EXPECT_EQ(text_of(file.bytes()), text_of(*read));
    }
    EXPECT_EQ(!file.bytes().empty() && is_mapped_from(file.bytes().data(), c.path), c.mapped);
  }
}

}  // namespace
}  // namespace quarnel
