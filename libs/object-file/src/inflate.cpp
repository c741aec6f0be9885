#include "inflate.h"

#include <zlib.h>
#include <zstd.h>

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
};

[[nodiscard]] Result<Buffer> allocate(std::uint64_t size) {
  if (size > std::numeric_limits<std::size_t>::max()) {
    return tl::unexpected(Error("Uncompressed data size is too large."));
  }
  Buffer buffer;
  // Uninitialised bytes: pages that inflating never reaches are never touched,
  // so a recorded size far beyond the data costs address space, not memory.
  buffer.bytes.reset(new (std::nothrow) std::byte[size == 0 ? 1 : static_cast<std::size_t>(size)]);
  if (!buffer.bytes) return tl::unexpected(Error("Uncompressed data allocation failed"));
  buffer.size = static_cast<std::size_t>(size);
  return buffer;
}

class ZlibStream {
 public:
  ZlibStream() = default;
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;
  ~ZlibStream() {
    if (initialised_) inflateEnd(&stream_);
  }

  bool init() {
    initialised_ = inflateInit(&stream_) == Z_OK;
    return initialised_;
  }
  z_stream& get() { return stream_; }

 private:
  z_stream stream_{};
  bool initialised_ = false;
};

// Feeds zlib at most this many bytes per call: its counters are 32-bit.
constexpr std::size_t kZlibChunk = std::size_t{1} << 30;

// Inflates one zlib stream into `out`. Bytes after the end of the stream are ignored.
[[nodiscard]] Result<void> inflate_zlib(std::span<const std::byte> in, std::span<std::byte> out) {
  ZlibStream zlib;
  if (!zlib.init()) return tl::unexpected(Error("Invalid zlib compressed data"));
  z_stream& stream = zlib.get();
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  while (true) {
    std::size_t in_chunk = std::min(in.size() - in_pos, kZlibChunk);
    std::size_t out_chunk = std::min(out.size() - out_pos, kZlibChunk);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data() + in_pos));
    stream.avail_in = static_cast<uInt>(in_chunk);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + out_pos);
    stream.avail_out = static_cast<uInt>(out_chunk);
    int status = ::inflate(&stream, Z_NO_FLUSH);
    in_pos += in_chunk - stream.avail_in;
    out_pos += out_chunk - stream.avail_out;
    if (status == Z_STREAM_END) break;
    if (status == Z_OK) continue;
    if (status == Z_BUF_ERROR) {
      // No progress: either the input ran out or the stream holds more than the buffer.
      return tl::unexpected(size_mismatch());
    }
    return tl::unexpected(Error("Invalid zlib compressed data"));
  }
  if (out_pos != out.size()) return tl::unexpected(size_mismatch());
  return {};
}

struct ZstdFree {
  void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

// Decodes Zstandard frames one after another until the input is used up.
[[nodiscard]] Result<void> inflate_zstd(std::span<const std::byte> in, std::span<std::byte> out) {
  std::unique_ptr<ZSTD_DStream, ZstdFree> stream(ZSTD_createDStream());
  if (!stream) return tl::unexpected(Error("Uncompressed data allocation failed"));
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  // Once the buffer is full, one spare byte shows whether the data holds more than recorded.
  std::byte spare{};
  ZSTD_outBuffer overflow{&spare, 1, 0};
  std::size_t pending = 0;  // non-zero while a frame is unfinished
  while (input.pos < input.size || pending != 0) {
    ZSTD_outBuffer& target = output.pos < output.size ? output : overflow;
    std::size_t in_before = input.pos;
    std::size_t out_before = target.pos;
    pending = ZSTD_decompressStream(stream.get(), &target, &input);
    if (ZSTD_isError(pending)) return tl::unexpected(Error("Invalid zstd compressed data"));
    if (overflow.pos != 0) return tl::unexpected(size_mismatch());
    if (input.pos == in_before && target.pos == out_before) {
      // A frame cut short: the decoder has output room and no more input.
      return tl::unexpected(Error("Invalid zstd compressed data"));
    }
  }
  if (output.pos != output.size) return tl::unexpected(size_mismatch());
  return {};
}

}  // namespace

Result<SectionData> inflate(Compression compression, std::span<const std::byte> compressed,
                            std::uint64_t inflated_size) {
  auto buffer = allocate(inflated_size);
  if (!buffer) return tl::unexpected(std::move(buffer.error()));
  std::span<std::byte> out(buffer->bytes.get(), buffer->size);
  auto done = compression == Compression::kZlib ? inflate_zlib(compressed, out) : inflate_zstd(compressed, out);
  if (!done) return tl::unexpected(std::move(done.error()));
  return SectionData::owned(std::move(buffer->bytes), buffer->size);
}

}  // namespace object_file::detail
