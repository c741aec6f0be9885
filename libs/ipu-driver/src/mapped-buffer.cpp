#include "ipu_driver/mapped-buffer.h"

#include <sys/mman.h>

#include <utility>

namespace ipu_driver {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "every 64-bit size must be mappable as asked");

Result<MappedBuffer> MappedBuffer::create(std::uint64_t size) {
  void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (data == MAP_FAILED) return tl::unexpected(io_error("allocate pinned host buffer"));
  // Fresh anonymous pages come zeroed from the kernel; filling them again
  // would only rewrite 40 MiB of zeros per load.
  return MappedBuffer(static_cast<std::byte*>(data), static_cast<std::size_t>(size));
}

MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedBuffer::~MappedBuffer() { release(); }

void MappedBuffer::release() noexcept {
  // Nothing useful can follow a failed munmap while letting go of the buffer.
  if (data_ != nullptr) static_cast<void>(::munmap(data_, size_));
  data_ = nullptr;
  size_ = 0;
}

}  // namespace ipu_driver
