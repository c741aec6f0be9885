// The Zstandard form of package blobs: each blob is compressed on its own in
// one call, and decompressed in one call into a buffer of its recorded size.
// libzstd running out of memory throws std::bad_alloc, as any other
// allocation does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ipu_package/byte-buffer.h"
#include "ipu_package/error.h"

typedef struct ZSTD_CCtx_s ZSTD_CCtx;
typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace ipu_package::detail {

class Compressor {
 public:
  Compressor();
  // One Zstandard frame at compression level 3, or an Io error with libzstd's error name.
  [[nodiscard]] Result<std::vector<std::byte>> compress(std::span<const std::byte> bytes);

 private:
  struct Free {
    void operator()(ZSTD_CCtx* context) const;
  };
  std::unique_ptr<ZSTD_CCtx, Free> context_;
};

class Decompressor {
 public:
  Decompressor();
  // The bytes that `data` decompresses to, at most `capacity` of them,
  // decoded straight into a buffer reserved for `capacity` bytes; or an Io
  // error: libzstd's error name, or the system error when no buffer of that
  // capacity can be reserved.
  [[nodiscard]] Result<ByteBuffer> decompress(std::span<const std::byte> data, std::uint64_t capacity);

 private:
  struct Free {
    void operator()(ZSTD_DCtx* context) const;
  };
  std::unique_ptr<ZSTD_DCtx, Free> context_;
};

}  // namespace ipu_package::detail
