#include "blob-codec.h"

#include <sys/mman.h>
#include <zstd.h>

#include <cassert>
#include <cerrno>
#include <utility>

#include "system-error.h"

namespace ipu_package::detail {
namespace {

constexpr int kCompressionLevel = 3;
static_assert(sizeof(size_t) >= sizeof(std::uint64_t), "a recorded blob size must fit a buffer size");

PackageError zstd_error(size_t code) { return PackageError::io(ZSTD_getErrorName(code)); }

// Output space for one decompression, reserved but not committed: the
// recorded size of a blob comes from the file and may be far larger than what
// its frame really produces, so only the pages the decoder writes use memory.
class OutputRegion {
 public:
  static Result<OutputRegion> reserve(std::uint64_t size) {
    if (size == 0) return OutputRegion(nullptr, 0);
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (address == MAP_FAILED) return tl::unexpected(PackageError::io(os_error_text(errno)));
    return OutputRegion(static_cast<std::byte*>(address), size);
  }
  OutputRegion(OutputRegion&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  OutputRegion(const OutputRegion&) = delete;
  OutputRegion& operator=(const OutputRegion&) = delete;
  OutputRegion& operator=(OutputRegion&&) = delete;
  ~OutputRegion() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }

  std::byte* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  OutputRegion(std::byte* data, size_t size) : data_(data), size_(size) {}

  std::byte* data_;
  size_t size_;
};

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

Result<std::vector<std::byte>> Decompressor::decompress(std::span<const std::byte> data, std::uint64_t capacity) {
  Result<OutputRegion> region = OutputRegion::reserve(capacity);
  if (!region) return tl::unexpected(std::move(region.error()));
  size_t produced = ZSTD_decompressDCtx(context_.get(), region->data(), region->size(), data.data(), data.size());
  if (ZSTD_isError(produced)) return tl::unexpected(zstd_error(produced));
  return std::vector<std::byte>(region->data(), region->data() + produced);
}

}  // namespace ipu_package::detail
