// The standard unpacked stream framing of one Cap'n Proto message, read from
// and written to a file descriptor directly, without a buffering layer: a
// segment table, then the segments.
#pragma once

#include <capnp/common.h>
#include <kj/common.h>

#include <vector>

#include "ipu_package/byte-buffer.h"
#include "ipu_package/error.h"

namespace ipu_package::detail {

// At most this many words of segments are read (64 MiB).
inline constexpr std::uint64_t kMaxMessageWords = 8 * 1024 * 1024;
// The largest message that is written. The reader's traversal budget is
// kMaxMessageWords too, and decoding a whole message charges it one word more
// than the message holds (the root pointer is charged twice); a written
// message is decoded whole.
inline constexpr std::uint64_t kMaxWrittenMessageWords = kMaxMessageWords - 1;
// Segment counts 1 to kMaxSegments - 1 are accepted.
inline constexpr std::uint32_t kMaxSegments = 512;

// One message's segments: a single word buffer and a view of each segment in it.
struct MessageSegments {
  ByteBuffer words;
  std::vector<kj::ArrayPtr<const capnp::word>> segments;
};

// Reads the segment table and then the segments, and nothing after them.
// Failures are Capnp errors with the framing's texts ("Premature end of
// file", "failed to fill the whole buffer", ...).
[[nodiscard]] Result<MessageSegments> read_message(int fd);

// Writes the segment table (its first word, then the rest in one write) and
// then each segment in one write. A failure keeps what was written. A message of
// more than kMaxWrittenMessageWords fails as too large, the text that
// read_message gives, before anything is written.
[[nodiscard]] Result<void> write_message(int fd, kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments);

}  // namespace ipu_package::detail
