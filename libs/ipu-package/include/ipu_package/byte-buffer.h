// The owned bytes of a blob. They come either from a byte vector that their
// producer hands over, or from a mapping that the package reader decompresses
// a blob into directly, so that a decompressed blob is never copied. Not a
// general container: its length only ever shrinks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "ipu_package/error.h"

namespace ipu_package {

class ByteBuffer {
 public:
  using value_type = std::byte;
  using iterator = std::byte*;
  using const_iterator = const std::byte*;

  ByteBuffer() noexcept = default;
  // Takes the vector over; its bytes are not copied.
  ByteBuffer(std::vector<std::byte> bytes) noexcept;  // NOLINT(google-explicit-constructor)
  ByteBuffer(std::initializer_list<std::byte> bytes) : vector_(bytes) {}
  // A copy always lives in a byte vector of its own.
  ByteBuffer(const ByteBuffer& other);
  ByteBuffer& operator=(const ByteBuffer& other);
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ~ByteBuffer();

  // How a reserved buffer is going to be filled: in full and at once, or
  // perhaps in part only.
  enum class Filling { kPartly, kWhole };

  // `capacity` bytes of private anonymous memory, reserved without being
  // committed: a page takes memory only once it is written, so a capacity
  // far beyond what is then written costs address space only. Fails with the
  // system error of the mapping (an Io error) when the space is not there.
  [[nodiscard]] static Result<ByteBuffer> reserve(std::uint64_t capacity, Filling filling = Filling::kPartly);

  // A copy of `bytes`, in a mapping of its own when they are large.
  [[nodiscard]] static Result<ByteBuffer> copy_of(std::span<const std::byte> bytes);

  // Keeps the first `length` bytes (at most size()) and gives back the whole
  // pages of a mapping beyond them.
  void truncate(std::size_t length) noexcept;

  std::byte* data() noexcept { return mapping_ != nullptr ? mapping_ : vector_.data(); }
  const std::byte* data() const noexcept { return mapping_ != nullptr ? mapping_ : vector_.data(); }
  std::size_t size() const noexcept { return mapping_ != nullptr ? size_ : vector_.size(); }
  bool empty() const noexcept { return size() == 0; }
  std::byte* begin() noexcept { return data(); }
  std::byte* end() noexcept { return data() + size(); }
  const std::byte* begin() const noexcept { return data(); }
  const std::byte* end() const noexcept { return data() + size(); }
  std::byte& operator[](std::size_t i) noexcept { return data()[i]; }
  const std::byte& operator[](std::size_t i) const noexcept { return data()[i]; }

  // Equal when the bytes are, wherever they live.
  friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) noexcept;

 private:
  void release() noexcept;

  std::vector<std::byte> vector_;  // the bytes, unless a mapping holds them
  std::byte* mapping_ = nullptr;   // the mapping's first byte, or null
  std::size_t size_ = 0;           // bytes in use at mapping_
  std::size_t mapped_ = 0;         // bytes mapped at mapping_, whole pages
};

}  // namespace ipu_package
