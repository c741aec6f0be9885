// Host memory the device reads from: anonymous private pages, all present
// from the start so the driver can pin them, zero as the kernel hands them
// out, unmapped when the buffer goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ipu_driver/error.h"

namespace ipu_driver {

class MappedBuffer {
 public:
  // Maps and populates `size` bytes, all zero. A failed mapping is the Io
  // error "allocate pinned host buffer".
  [[nodiscard]] static Result<MappedBuffer> create(std::uint64_t size);

  MappedBuffer(MappedBuffer&& other) noexcept;
  MappedBuffer& operator=(MappedBuffer&& other) noexcept;
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  // Unmaps the buffer; the result is ignored.
  ~MappedBuffer();

  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<std::byte> bytes_mut() { return {data_, size_}; }

 private:
  MappedBuffer(std::byte* data, std::size_t size) : data_(data), size_(size) {}
  void release() noexcept;

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ipu_driver
