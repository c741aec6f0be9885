/*
 * Reads and writes one Cap'n Proto message in stream framing over a raw file descriptor. The
 * framing is a little-endian table holding the segment count minus one and each segment's size in
 * words, padded to a whole word, followed by the segments back to back. read_message() reads the
 * table, checks the total against the limit, reads every word into one buffer and slices it into
 * segments. write_message() does the reverse. Failures come back as Capnp errors.
 */
#include "message-stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "system-error.h"

namespace ipu_package::detail {
namespace {

constexpr size_t kWordBytes = sizeof(capnp::word);
constexpr size_t kSizeFieldBytes = 4;

std::uint32_t load_le32(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

void store_le32(unsigned char* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// A failed read or write, classified the way the runtime reports stream
// errors: the kind, then the system error.
PackageError stream_error(int error_number) {
  const char* kind = "Failed";
  switch (error_number) {
    case ETIMEDOUT:
      kind = "Overloaded";
      break;
    case EPIPE:
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
      kind = "Disconnected";
      break;
    default:
      break;
  }
  // For example, EPIPE gives "Disconnected: " followed by the system's text for it, while an
  // unlisted error such as EIO gives "Failed: ...".
  return PackageError::capnp(std::string(kind) + ": " + os_error_text(error_number));
}

PackageError message_too_large(std::uint64_t words) {
  return PackageError::capnp("Message is too large: " + std::to_string(words));
}

// One read, repeated only when interrupted. Returns the byte count or -errno.
ssize_t read_some(int fd, void* buffer, size_t size) {
  while (true) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

Result<void> read_exact(int fd, void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = read_some(fd, out, size);
    if (n < 0) return tl::unexpected(stream_error(static_cast<int>(-n)));
    // A zero-byte read here means the stream ended before the buffer was full.
    if (n == 0) return tl::unexpected(PackageError::capnp("failed to fill the whole buffer"));
    out += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<void> write_all(int fd, const void* data, size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, in, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(stream_error(errno));
    }
    // A write that takes nothing would otherwise be retried for ever.
    if (n == 0) return tl::unexpected(stream_error(EIO));
    in += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// The first word of the table: the segment count and the size of segment 0.
Result<std::vector<std::uint32_t>> read_first_word(int fd) {
  unsigned char first[kWordBytes];
  // The first read is made on its own so that a stream ending before any byte reports "Premature
  // end of file". A stream that ends later within the word gets read_exact's short-read error
  // instead.
  ssize_t n = read_some(fd, first, sizeof first);
  if (n < 0) return tl::unexpected(stream_error(static_cast<int>(-n)));
  if (n == 0) return tl::unexpected(PackageError::capnp("Premature end of file"));
  if (auto rest = read_exact(fd, first + n, sizeof first - static_cast<size_t>(n)); !rest) {
    return tl::unexpected(std::move(rest.error()));
  }
  // The field holds the count minus one: 0 means one segment and 3 means four.
  std::uint32_t count = load_le32(first) + 1;  // wraps to 0 for 0xFFFFFFFF
  if (count == 0 || count >= kMaxSegments) {
    return tl::unexpected(PackageError::capnp("Too many or too few segments " + std::to_string(count)));
  }
  std::vector<std::uint32_t> sizes(count);
  sizes[0] = load_le32(first + kSizeFieldBytes);
  return sizes;
}

// The segment sizes in words, in segment order.
Result<std::vector<std::uint32_t>> read_segment_table(int fd) {
  Result<std::vector<std::uint32_t>> sizes = read_first_word(fd);
  if (!sizes || sizes->size() == 1) return sizes;
  // The other sizes, padded to a whole word: 4 bytes per even-rounded count.
  std::vector<unsigned char> rest(kSizeFieldBytes * (sizes->size() & ~size_t{1}));
  if (auto read = read_exact(fd, rest.data(), rest.size()); !read) return tl::unexpected(std::move(read.error()));
  for (size_t i = 1; i < sizes->size(); ++i) (*sizes)[i] = load_le32(&rest[kSizeFieldBytes * (i - 1)]);
  return sizes;
}

}  // namespace

Result<MessageSegments> read_message(int fd) {
  Result<std::vector<std::uint32_t>> sizes = read_segment_table(fd);
  if (!sizes) return tl::unexpected(std::move(sizes.error()));
  std::uint64_t total = 0;
  // There are fewer than 2^32 sizes, each below 2^32, so the 64-bit sum cannot wrap before the
  // limit check.
  for (std::uint32_t size : *sizes) total += size;
  if (total > kMaxMessageWords) return tl::unexpected(message_too_large(total));

  MessageSegments message;
  // Every word is read from the stream before use.
  Result<ByteBuffer> words = ByteBuffer::reserve(total * kWordBytes, ByteBuffer::Filling::kWhole);
  if (!words) return tl::unexpected(std::move(words.error()));
  message.words = std::move(*words);
  // With a total of 0 the buffer is empty, and the read asks for nothing.
  if (auto read = read_exact(fd, message.words.data(), total * kWordBytes); !read) {
    return tl::unexpected(std::move(read.error()));
  }
  // The segments are views into message.words. For any nonzero total that buffer is a fresh
  // mapping, so it starts on a page boundary and every word is aligned. The views stay valid only
  // while that buffer lives.
  const auto* next = reinterpret_cast<const capnp::word*>(message.words.data());
  for (std::uint32_t size : *sizes) {
    message.segments.emplace_back(next, size);
    next += size;
  }
  return message;
}

Result<void> write_message(int fd, kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
  // A package that its own reader would refuse is not written at all.
  std::uint64_t total = 0;
  for (const kj::ArrayPtr<const capnp::word>& segment : segments) total += segment.size();
  // The limit is checked before any byte is written, so a refused message leaves the stream as it
  // was.
  if (total > kMaxWrittenMessageWords) return tl::unexpected(message_too_large(total));
  // Layout example for 2 segments of 5 and 3 words: 16 bytes holding 1, 5, 3 and a zero pad, since
  // the vector starts zero-filled.
  std::vector<unsigned char> table(kWordBytes + kSizeFieldBytes * (segments.size() & ~size_t{1}), 0);
  store_le32(&table[0], static_cast<std::uint32_t>(segments.size() - 1));
  for (size_t i = 0; i < segments.size(); ++i) {
    store_le32(&table[kSizeFieldBytes * (i + 1)], static_cast<std::uint32_t>(segments[i].size()));
  }
  if (auto first = write_all(fd, table.data(), kWordBytes); !first) return first;
  if (auto rest = write_all(fd, table.data() + kWordBytes, table.size() - kWordBytes); !rest) return rest;
  for (const kj::ArrayPtr<const capnp::word>& segment : segments) {
    if (auto written = write_all(fd, segment.begin(), segment.size() * kWordBytes); !written) return written;
  }
  return {};
}

}  // namespace ipu_package::detail
