// The stream framing of a package: what the reader refuses before any field
// is decoded, and the exact bytes and failures of the writer's framing.
#include "message-stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "package-test-support.h"

// The test binary is linked with --wrap=write, so every write() of the
// library comes here. While a descriptor is named, writes to it take no
// bytes; after kZeroWrites of them they fail with ENOSPC, so a writer that
// kept retrying ends with a different failure instead of spinning for ever.
namespace {
constexpr int kZeroWrites = 100;
int zero_write_fd = -1;
int zero_writes = 0;
}  // namespace

extern "C" ssize_t __real_write(int fd, const void* data, size_t size);
extern "C" ssize_t __wrap_write(int fd, const void* data, size_t size) {
  if (fd != zero_write_fd) return __real_write(fd, data, size);
  if (++zero_writes <= kZeroWrites) return 0;
  errno = ENOSPC;
  return -1;
}

namespace ipu_package {
namespace {

using namespace testing_support;

// Writes to `fd` take no bytes while this lives.
class ZeroByteWrites {
 public:
  explicit ZeroByteWrites(int fd) {
    zero_write_fd = fd;
    zero_writes = 0;
  }
  ~ZeroByteWrites() { zero_write_fd = -1; }
  ZeroByteWrites(const ZeroByteWrites&) = delete;
  ZeroByteWrites& operator=(const ZeroByteWrites&) = delete;
};

std::string le32(std::uint32_t value) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &value, 4);
  return out;
}

struct FramingCase {
  const char* name;
  std::string bytes;
  std::string error;
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

const FramingCase kFramingCases[] = {
    {"Empty", "", "Cap'n Proto error: Premature end of file"},
    {"OneByte", std::string(1, '\0'), "Cap'n Proto error: failed to fill the whole buffer"},
    {"SevenBytes", std::string(7, '\0'), "Cap'n Proto error: failed to fill the whole buffer"},
    {"EndsInsideSegmentTable", le32(2) + le32(1) + le32(1), "Cap'n Proto error: failed to fill the whole buffer"},
    {"EndsInsideSegments", le32(0) + le32(2) + std::string(12, '\0'),
     "Cap'n Proto error: failed to fill the whole buffer"},
    {"NoSegments", le32(0xFFFFFFFF) + le32(0), "Cap'n Proto error: Too many or too few segments 0"},
    {"FiveHundredTwelveSegments", le32(511) + le32(0), "Cap'n Proto error: Too many or too few segments 512"},
    // 511 segments pass the count; all of them empty, the root pointer is missing.
    {"FiveHundredElevenSegments", le32(510) + le32(0) + std::string(4 * 510, '\0'),
     "Cap'n Proto error: Message contains out-of-bounds pointer"},
    // The size is refused before any segment byte is read, so the input may be short.
    {"TooLarge", le32(0) + le32(8388609), "Cap'n Proto error: Message is too large: 8388609"},
    {"TooLargeAcrossSegments", le32(2) + le32(4194304) + le32(4194304) + le32(1),
     "Cap'n Proto error: Message is too large: 8388609"},
    {"LargestAllowedThenShort", le32(0) + le32(8388608) + std::string(64, '\0'),
     "Cap'n Proto error: failed to fill the whole buffer"},
    {"SegmentSizesNotSummedIn32Bits", le32(1) + le32(0xFFFFFFFF) + le32(2) + le32(0),
     "Cap'n Proto error: Message is too large: 4294967297"},
    {"EmptyFirstSegment", le32(0) + le32(0), "Cap'n Proto error: Message contains out-of-bounds pointer"},
    {"NullRoot", le32(0) + le32(1) + std::string(8, '\0'), "invalid package: incompatible package header"},
};

class FramingTest : public testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, RefusesBrokenFraming) {
  Result<Application> read = read_bytes(GetParam().bytes);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(All, FramingTest, testing::ValuesIn(kFramingCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Framing, ReportsFailedReadAsSystemError) {
  Result<Application> read = Application::read(UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "Cap'n Proto error: Failed: Is a directory (os error 21)");
  EXPECT_EQ(read.error().causes(), std::vector<std::string>{"Failed: Is a directory (os error 21)"});
}

TEST(Framing, ReadsExactlyOneMessageAndClosesTheStream) {
  std::string package = write_bytes(small_application());
  UniqueFd file = stream_of(package + "trailing bytes that are never read");
  int lent = ::dup(file.get());
  Result<Application> read = Application::read(UniqueFd(lent));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, small_application());
  // The descriptors share one file offset: it stops right after the message.
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), static_cast<off_t>(package.size()));
  EXPECT_EQ(::fcntl(lent, F_GETFD), -1);
}

TEST(Framing, ReadsMessageArrivingInSmallPieces) {
  std::string package = write_bytes(rich_application());
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::thread writer([&] {
    for (size_t at = 0; at < package.size(); at += 5) {
      size_t n = std::min<size_t>(5, package.size() - at);
      ASSERT_EQ(::write(ends[1], package.data() + at, n), static_cast<ssize_t>(n));
    }
    ::close(ends[1]);
  });
  Result<Application> read = Application::read(UniqueFd(ends[0]));
  writer.join();
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, rich_application());
}

TEST(Framing, WritesSegmentTableThenSegments) {
  Application application = small_application();
  // A raw blob bigger than the builder's first segment forces a second one.
  application.add_blob(noise(20000, 3));
  std::string package = write_bytes(application);

  std::vector<std::uint32_t> sizes = segment_sizes(package);
  ASSERT_GE(sizes.size(), 2u);
  size_t table = 8 + 4 * (sizes.size() & ~size_t{1});
  size_t words = 0;
  for (std::uint32_t size : sizes) words += size;
  EXPECT_EQ(package.size(), table + 8 * words);
  Result<Application> read = read_bytes(package);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, application);
}

// A packet socket keeps the boundary of every write and every read: the
// writer's calls show as packets, and a reader that asked for less than a
// packet would lose the rest of it.
TEST(Framing, WritesAndReadsTableAndSegmentsInWholeCalls) {
  Application application = small_application();
  application.add_blob(noise(20000, 3));
  int written_ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, written_ends), 0);
  UniqueFd written_end(written_ends[1]);
  ASSERT_TRUE(application.write(UniqueFd(written_ends[0])).has_value());
  std::vector<std::string> packets;
  std::string packet(1 << 16, '\0');
  for (ssize_t n; (n = ::recv(written_end.get(), packet.data(), packet.size(), 0)) > 0;) {
    packets.push_back(packet.substr(0, static_cast<size_t>(n)));
  }

  ASSERT_FALSE(packets.empty());
  std::vector<std::uint32_t> sizes = segment_sizes(packets[0] + (packets.size() > 1 ? packets[1] : ""));
  ASSERT_GE(sizes.size(), 2u);
  std::vector<size_t> expected = {8, 4 * (sizes.size() & ~size_t{1})};
  for (std::uint32_t size : sizes) expected.push_back(8 * size_t{size});
  std::vector<size_t> lengths;
  for (const std::string& p : packets) lengths.push_back(p.size());
  EXPECT_EQ(lengths, expected);

  int read_ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, read_ends), 0);
  {
    UniqueFd feeder(read_ends[1]);
    for (const std::string& p : packets) {
      ASSERT_EQ(::send(feeder.get(), p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
    }
  }
  Result<Application> read = Application::read(UniqueFd(read_ends[0]));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, application);
}

TEST(Framing, ReportsFailedWriteAndClosesTheStream) {
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Result<void> written = small_application().write(UniqueFd(full));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "Cap'n Proto error: Failed: No space left on device (os error 28)");
  EXPECT_EQ(::fcntl(full, F_GETFD), -1);
}

// A write that takes no bytes and reports no error would take none the next
// time either: the writer stops at once, as an I/O error.
TEST(Framing, StopsWhenAWriteTakesNoBytes) {
  MemoryFile file;
  UniqueFd writer = file.writer();
  ZeroByteWrites zero(writer.get());
  Result<void> written = small_application().write(std::move(writer));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "Cap'n Proto error: Failed: Input/output error (os error 5)");
  EXPECT_EQ(zero_writes, 1);
  EXPECT_EQ(file.contents(), "");
}

}  // namespace
}  // namespace ipu_package
