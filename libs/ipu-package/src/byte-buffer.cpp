#include "ipu_package/byte-buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "system-error.h"

namespace ipu_package {
namespace {

static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t), "a recorded blob size must fit a mapping length");

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// `length` rounded up to whole pages; lengths that come from a mapping made
// earlier never come near the top of the address space.
std::size_t whole_pages(std::size_t length) {
  std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (length + page - 1) / page * page;
}

}  // namespace

ByteBuffer::ByteBuffer(std::vector<std::byte> bytes) noexcept : vector_(std::move(bytes)) {}

ByteBuffer::ByteBuffer(const ByteBuffer& other) : vector_(other.begin(), other.end()) {}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
  if (this != &other) *this = ByteBuffer(other);
  return *this;
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : vector_(std::move(other.vector_)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    vector_ = std::move(other.vector_);
    mapping_ = std::exchange(other.mapping_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { release(); }

void ByteBuffer::release() noexcept {
  if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
  mapping_ = nullptr;
  size_ = mapped_ = 0;
  vector_ = {};
}

Result<ByteBuffer> ByteBuffer::reserve(std::uint64_t capacity, Filling filling) {
  ByteBuffer buffer;
  if (capacity == 0) return buffer;
  // MAP_NORESERVE: the capacity may come from a file and be far larger than
  // what is written into it, so it must not count against the commit limit.
  void* address = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (address == MAP_FAILED) return tl::unexpected(PackageError::io(detail::os_error_text(errno)));
  // A large buffer filled at once takes its pages one fault every 2 MiB on
  // huge pages (only advice). One that may be written in part stays on small
  // pages: a huge page is cleared whole ahead of the writer, which costs more
  // than the faults it saves when a fast decoder fills it.
  if (filling == Filling::kWhole && capacity >= kHugePageBytes) ::madvise(address, capacity, MADV_HUGEPAGE);
  buffer.mapping_ = static_cast<std::byte*>(address);
  buffer.size_ = capacity;
  buffer.mapped_ = whole_pages(capacity);
  return buffer;
}

Result<ByteBuffer> ByteBuffer::copy_of(std::span<const std::byte> bytes) {
  if (bytes.size() < kHugePageBytes) return ByteBuffer(std::vector<std::byte>(bytes.begin(), bytes.end()));
  Result<ByteBuffer> copy = reserve(bytes.size(), Filling::kWhole);
  if (copy) std::memcpy(copy->data(), bytes.data(), bytes.size());
  return copy;
}

void ByteBuffer::truncate(std::size_t length) noexcept {
  if (length >= size()) return;
  if (mapping_ == nullptr) {
    vector_.resize(length);
    return;
  }
  if (length == 0) {
    release();
    return;
  }
  std::size_t kept = whole_pages(length);
  if (kept < mapped_) ::munmap(mapping_ + kept, mapped_ - kept);
  mapped_ = std::min(mapped_, kept);
  size_ = length;
}

bool operator==(const ByteBuffer& a, const ByteBuffer& b) noexcept {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace ipu_package
