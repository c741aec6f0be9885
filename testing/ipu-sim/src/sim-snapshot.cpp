/*
 * Records the registered transport as each mark found it, page by page: take, run in the trace's
 * signal handler, marks each page as all zeros, all 0xFF or copied into a private anonymous
 * mapping, then stamps the mark's sequence. The device thread checks that stamp with taken, reads
 * the pages through bytes, compares them with the live transport through changed, and calls
 * release so the next mark can be taken.
 */
#include "sim-snapshot.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "real-calls.h"

namespace qtest {
namespace {

constexpr std::size_t kPageBytes = 4096;

constexpr std::array<std::byte, kPageBytes> page_of(std::byte fill) {
  std::array<std::byte, kPageBytes> page{};
  page.fill(fill);
  return page;
}

// Constant-initialised: the signal handler never runs a static initialiser.
constexpr std::array<std::byte, kPageBytes> kZeros = page_of(std::byte{0});
constexpr std::array<std::byte, kPageBytes> kOnes = page_of(std::byte{0xFF});

bool filled(const std::byte* bytes, std::size_t length, std::byte fill) {
  // Compares against one constant page, so length must not exceed kPageBytes; every caller passes
  // min(kPageBytes, size_ - at).
  return std::memcmp(bytes, (fill == std::byte{0} ? kZeros : kOnes).data(), length) == 0;
}

}  // namespace

TransportSnapshot::~TransportSnapshot() { unmap(); }

void TransportSnapshot::unmap() {
  if (copy_ != nullptr) real::munmap(copy_, size_);
  copy_ = nullptr;
  size_ = 0;
}

bool TransportSnapshot::watch(const std::byte* address, std::size_t size) {
  // Cleared first, so a mark taken while the copy is being replaced finds no source and records no
  // transport.
  source_.store(nullptr);
  // An unchanged size keeps the mapping and both page lists, so copied pages stay as they are.
  if (size != size_) {
    unmap();
    // Pages of the copy are only ever written where a page of frames is taken.
    void* copy = real::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) return false;
    copy_ = static_cast<std::byte*>(copy);
    size_ = size;
    // Rounded up: a size of 4097 gives two pages, the second one byte long.
    const std::size_t pages = (size + kPageBytes - 1) / kPageBytes;
    taken_pages_.assign(pages, Page::kZeros);
    held_pages_.assign(pages, Page::kZeros);
  }
  busy_.store(false);
  source_.store(address);
  return true;
}

// Only memcmp and memcpy on memory that is already there: this runs in the
// trace's signal handler, which may have interrupted anything.
void TransportSnapshot::take(std::uint64_t sequence) {
  // A mark arriving before release leaves taken_mark_ unchanged, so taken reports it as lost.
  if (busy_.exchange(true)) return;
  const std::byte* source = source_.load();
  taken_from_ = source;
  for (std::size_t page = 0; source != nullptr && page < taken_pages_.size(); ++page) {
    const std::size_t at = page * kPageBytes;
    const std::size_t length = std::min(kPageBytes, size_ - at);
    if (filled(source + at, length, std::byte{0})) {
      taken_pages_[page] = Page::kZeros;
    } else if (filled(source + at, length, std::byte{0xFF})) {
      taken_pages_[page] = Page::kOnes;
    } else {
      std::memcpy(copy_ + at, source + at, length);
      taken_pages_[page] = held_pages_[page] = Page::kCopied;
    }
  }
  // Stored last, after every page is classified; the plus one keeps sequence 0 apart from the
  // initial 0.
  taken_mark_.store(sequence + 1);
}

TransportSnapshot::Taken TransportSnapshot::taken(std::uint64_t sequence) const {
  if (taken_mark_.load() != sequence + 1) return Taken::kLost;
  return taken_from_ == nullptr ? Taken::kNone : Taken::kTransport;
}

bool TransportSnapshot::all_ones() const {
  return std::all_of(taken_pages_.begin(), taken_pages_.end(), [](Page page) { return page == Page::kOnes; });
}

std::span<const std::byte> TransportSnapshot::bytes() {
  std::size_t pages = taken_pages_.size();
  while (pages > 0 && taken_pages_[pages - 1] == Page::kZeros) --pages;
  for (std::size_t page = 0; page < pages; ++page) {
    const Page wanted = taken_pages_[page];
    // Pages already holding what was taken are skipped; only a fill that changed is written.
    if (wanted == held_pages_[page]) continue;
    const std::size_t at = page * kPageBytes;
    std::memset(copy_ + at, wanted == Page::kOnes ? 0xFF : 0, std::min(kPageBytes, size_ - at));
    held_pages_[page] = wanted;
  }
  return {copy_, std::min(size_, pages * kPageBytes)};
}

bool TransportSnapshot::changed() const {
  for (std::size_t page = 0; page < taken_pages_.size(); ++page) {
    const std::size_t at = page * kPageBytes;
    const std::size_t length = std::min(kPageBytes, size_ - at);
    const std::byte* now = taken_from_ + at;
    const Page kind = taken_pages_[page];
    const bool same = kind == Page::kCopied ? std::memcmp(now, copy_ + at, length) == 0
                                            : filled(now, length, kind == Page::kOnes ? std::byte{0xFF} : std::byte{0});
    if (!same) return true;
  }
  return false;
}

}  // namespace qtest
