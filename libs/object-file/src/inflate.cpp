#include "inflate.h"

#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

namespace object_file::detail {
namespace {

Error size_mismatch() { return Error("Uncompressed data size does not match compression header"); }

struct Buffer {
  std::unique_ptr<std::byte[]> bytes;
  std::size_t size = 0;

  // Never empty: a buffer of size 0 still holds one byte, so decoders always get a valid address.
  std::span<std::byte> storage() const { return {bytes.get(), std::max<std::size_t>(size, 1)}; }
};

// The inflated size must be representable on this host before anything is reserved for it.
[[nodiscard]] Result<void> check_host_size(std::uint64_t size) {
  if (size > std::numeric_limits<std::size_t>::max()) {
    return tl::unexpected(Error("Uncompressed data size is too large."));
  }
  return {};
}

// `size` must have passed check_host_size().
[[nodiscard]] Result<Buffer> allocate(std::uint64_t size) {
  Buffer buffer;
  // Uninitialised bytes: pages that inflating never reaches are never touched,
  // so a recorded size far beyond the data costs address space, not memory.
  buffer.bytes.reset(new (std::nothrow) std::byte[size == 0 ? 1 : static_cast<std::size_t>(size)]);
  if (!buffer.bytes) return tl::unexpected(Error("Uncompressed data allocation failed"));
  buffer.size = static_cast<std::size_t>(size);
  return buffer;
}

// Where inflated bytes go: either the whole buffer of the recorded size, or
// a small scratch buffer written over again and again when the bytes are only
// counted. Either way no more than `total` bytes are taken.
class Sink {
 public:
  // `buffer` is never empty, so the room handed out always has a valid address.
  Sink(std::span<std::byte> buffer, std::uint64_t total) : buffer_(buffer), total_(total) { assert(!buffer.empty()); }

  // Where the next bytes go: empty once `total` bytes have been taken.
  std::span<std::byte> room() const {
    std::size_t offset = static_cast<std::size_t>(taken_ % buffer_.size());
    std::uint64_t left = std::min<std::uint64_t>(total_ - taken_, buffer_.size() - offset);
    return buffer_.subspan(offset, static_cast<std::size_t>(left));
  }
  void took(std::size_t count) { taken_ += count; }
  bool full() const { return taken_ == total_; }

 private:
  std::span<std::byte> buffer_;
  std::uint64_t total_;
  std::uint64_t taken_ = 0;
};

class ZlibStream {
 public:
  ZlibStream() = default;
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;
  ~ZlibStream() {
    if (initialised_) inflateEnd(&stream_);
  }

  // The stream's state, or std::bad_alloc when zlib cannot allocate it.
  void init() {
    if (inflateInit(&stream_) != Z_OK) throw std::bad_alloc();
    initialised_ = true;
  }
  z_stream& get() { return stream_; }

 private:
  z_stream stream_{};
  bool initialised_ = false;
};

// Feeds zlib at most this many bytes per call: its counters are 32-bit.
constexpr std::size_t kZlibChunk = std::size_t{1} << 30;

// Inflates one zlib stream into `out`. Bytes after the end of the stream are ignored.
[[nodiscard]] Result<void> inflate_zlib(std::span<const std::byte> in, Sink& out) {
  ZlibStream zlib;
  zlib.init();
  z_stream& stream = zlib.get();
  std::size_t in_pos = 0;
  while (true) {
    std::size_t in_chunk = std::min(in.size() - in_pos, kZlibChunk);
    std::span<std::byte> room = out.room();
    std::size_t out_chunk = std::min(room.size(), kZlibChunk);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data() + in_pos));
    stream.avail_in = static_cast<uInt>(in_chunk);
    stream.next_out = reinterpret_cast<Bytef*>(room.data());
    stream.avail_out = static_cast<uInt>(out_chunk);
    int status = ::inflate(&stream, Z_NO_FLUSH);
    in_pos += in_chunk - stream.avail_in;
    out.took(out_chunk - stream.avail_out);
    if (status == Z_STREAM_END) break;
    if (status == Z_OK) continue;
    if (status == Z_MEM_ERROR) throw std::bad_alloc();  // the window, allocated on first use
    if (status == Z_BUF_ERROR) {
      // No progress: either the input ran out or the stream holds more than recorded.
      return tl::unexpected(size_mismatch());
    }
    return tl::unexpected(Error("Invalid zlib compressed data"));
  }
  if (!out.full()) return tl::unexpected(size_mismatch());
  return {};
}

struct ZstdFree {
  void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

// Decodes Zstandard frames one after another until the input is used up.
[[nodiscard]] Result<void> inflate_zstd(std::span<const std::byte> in, Sink& out) {
  std::unique_ptr<ZSTD_DStream, ZstdFree> stream(ZSTD_createDStream());
  if (!stream) throw std::bad_alloc();
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  // Once the recorded size is reached, one spare byte shows whether the data holds more.
  std::byte spare{};
  std::size_t pending = 0;  // non-zero while a frame is unfinished
  while (input.pos < input.size || pending != 0) {
    std::span<std::byte> room = out.full() ? std::span<std::byte>(&spare, 1) : out.room();
    ZSTD_outBuffer target{room.data(), room.size(), 0};
    std::size_t in_before = input.pos;
    pending = ZSTD_decompressStream(stream.get(), &target, &input);
    // The window buffer is allocated as a frame begins: failing there is memory running out.
    if (ZSTD_isError(pending) && ZSTD_getErrorCode(pending) == ZSTD_error_memory_allocation) throw std::bad_alloc();
    if (ZSTD_isError(pending)) return tl::unexpected(Error("Invalid zstd compressed data"));
    if (out.full() && target.pos != 0) return tl::unexpected(size_mismatch());
    out.took(target.pos);
    if (input.pos == in_before && target.pos == 0) {
      // A frame cut short: the decoder has output room and no more input.
      return tl::unexpected(Error("Invalid zstd compressed data"));
    }
  }
  if (!out.full()) return tl::unexpected(size_mismatch());
  return {};
}

[[nodiscard]] Result<void> inflate_into(Compression compression, std::span<const std::byte> in, Sink& out) {
  return compression == Compression::kZlib ? inflate_zlib(in, out) : inflate_zstd(in, out);
}

// Large enough that the decoders work in long runs, small enough to be nothing next to the input.
constexpr std::uint64_t kScratchSize = std::uint64_t{64} << 10;

}  // namespace

Result<SectionData> inflate(Compression compression, std::span<const std::byte> compressed,
                            std::uint64_t inflated_size) {
  auto host = check_host_size(inflated_size);
  if (!host) return tl::unexpected(std::move(host.error()));
  auto buffer = allocate(inflated_size);
  if (!buffer) return tl::unexpected(std::move(buffer.error()));
  Sink out(buffer->storage(), inflated_size);
  auto done = inflate_into(compression, compressed, out);
  if (!done) return tl::unexpected(std::move(done.error()));
  return SectionData::owned(std::move(buffer->bytes), buffer->size);
}

Result<void> check_inflates(Compression compression, std::span<const std::byte> compressed,
                            std::uint64_t inflated_size) {
  // The same size rule as inflate(), so both fail first on a size no host can hold.
  auto host = check_host_size(inflated_size);
  if (!host) return tl::unexpected(std::move(host.error()));
  auto scratch = allocate(std::min(inflated_size, kScratchSize));
  if (!scratch) return tl::unexpected(std::move(scratch.error()));
  Sink out(scratch->storage(), inflated_size);
  return inflate_into(compression, compressed, out);
}

}  // namespace object_file::detail
