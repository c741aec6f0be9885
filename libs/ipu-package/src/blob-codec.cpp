#include "blob-codec.h"

#include <zstd.h>

#include <cassert>
#include <utility>

namespace ipu_package::detail {
namespace {

constexpr int kCompressionLevel = 3;

PackageError zstd_error(size_t code) { return PackageError::io(ZSTD_getErrorName(code)); }

}  // namespace

void Compressor::Free::operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
void Decompressor::Free::operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }

Compressor::Compressor() : context_(ZSTD_createCCtx()) {
  assert(context_ != nullptr);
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

Decompressor::Decompressor() : context_(ZSTD_createDCtx()) { assert(context_ != nullptr); }

Result<ByteBuffer> Decompressor::decompress(std::span<const std::byte> data, std::uint64_t capacity) {
  Result<ByteBuffer> out = ByteBuffer::reserve(capacity);
  if (!out) return out;
  size_t produced = ZSTD_decompressDCtx(context_.get(), out->data(), out->size(), data.data(), data.size());
  if (ZSTD_isError(produced)) return tl::unexpected(zstd_error(produced));
  out->truncate(produced);
  return out;
}

}  // namespace ipu_package::detail
