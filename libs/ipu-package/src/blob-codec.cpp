#include "blob-codec.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <cassert>
#include <new>
#include <utility>

namespace ipu_package::detail {
namespace {

constexpr int kCompressionLevel = 3;

// libzstd's failure to allocate its workspace is memory running out, which
// ends the run as any other allocation does; every other error is the
// codec's, with its own name.
PackageError zstd_error(size_t code) {
  if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) throw std::bad_alloc();
  return PackageError::io(ZSTD_getErrorName(code));
}

template <class Context>
Context* created(Context* context) {
  if (context == nullptr) throw std::bad_alloc();
  return context;
}

}  // namespace

void Compressor::Free::operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
void Decompressor::Free::operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }

Compressor::Compressor() : context_(created(ZSTD_createCCtx())) {
  // Setting a valid level cannot fail, whatever memory is left.
  [[maybe_unused]] size_t set = ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_compressionLevel, kCompressionLevel);
  assert(!ZSTD_isError(set));
}

Result<std::vector<std::byte>> Compressor::compress(std::span<const std::byte> bytes) {
  std::vector<std::byte> out(ZSTD_compressBound(bytes.size()));
  size_t written = ZSTD_compress2(context_.get(), out.data(), out.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(written)) return tl::unexpected(zstd_error(written));
  out.resize(written);
  return out;
}

Decompressor::Decompressor() : context_(created(ZSTD_createDCtx())) {}

Result<ByteBuffer> Decompressor::decompress(std::span<const std::byte> data, std::uint64_t capacity) {
  Result<ByteBuffer> out = ByteBuffer::reserve(capacity);
  if (!out) return out;
  size_t produced = ZSTD_decompressDCtx(context_.get(), out->data(), out->size(), data.data(), data.size());
  if (ZSTD_isError(produced)) return tl::unexpected(zstd_error(produced));
  out->truncate(produced);
  return out;
}

}  // namespace ipu_package::detail
