// The transport as the host handed it over. A real device may start reading
// the transport the moment the host writes a mark, so the simulated one takes
// its bytes right then, on the host's own thread, from inside the register
// trace's handler; the device thread reads the copy later at its own pace.
// What the host writes after the mark then never reaches the device, and a
// write before the acknowledgement shows up as a difference between the copy
// and the transport.
//
// Only pages that hold something besides zeros or 0xFF are copied, so the
// copy costs memory for the frames alone, not for the whole 40 MiB.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qtest {

class TransportSnapshot {
 public:
  TransportSnapshot() = default;
  ~TransportSnapshot();
  TransportSnapshot(const TransportSnapshot&) = delete;
  TransportSnapshot& operator=(const TransportSnapshot&) = delete;

  // Ordinary code, while the device is not reading: the host buffer now
  // registered as the transport, or none (forget). Returns false when the
  // copy's memory cannot be had; the transport then goes unwatched.
  bool watch(const std::byte* address, std::size_t size);
  void forget() { source_.store(nullptr); }

  // On the thread that wrote mark `sequence`, inside a signal handler: keeps
  // the transport's bytes as they are now. A mark that comes while the
  // device is still busy with the last one keeps nothing.
  void take(std::uint64_t sequence);

  // The device thread, for the mark it follows:
  enum class Taken {
    kTransport,  // the transport's bytes as that mark found them
    kNone,       // no transport was registered
    kLost,       // the mark came before the device was done with the one before
  };
  Taken taken(std::uint64_t sequence) const;
  // Whether every byte taken is 0xFF (the execute sentinel), without writing
  // the copy out.
  bool all_ones() const;
  // The bytes taken, up to the end of the last page that held anything but
  // zeros: every byte after that was 0. The zeros behind the frames are not
  // written out, so they cost the copy no memory even where reading a page
  // that was never written takes one.
  std::span<const std::byte> bytes();
  // Whether the transport no longer holds the bytes taken: the host wrote
  // into it after the mark.
  bool changed() const;
  // The device is done with the mark; the next one may be taken.
  void release() { busy_.store(false); }

 private:
  // What a page of the transport held when it was taken, and what the copy's
  // own page holds now.
  enum class Page : std::uint8_t { kZeros, kOnes, kCopied };

  void unmap();

  std::atomic<const std::byte*> source_{nullptr};
  std::size_t size_ = 0;
  std::byte* copy_ = nullptr;  // size_ bytes, mapped lazily
  std::vector<Page> taken_pages_;
  std::vector<Page> held_pages_;
  const std::byte* taken_from_ = nullptr;  // the source as the mark found it
  std::atomic<std::uint64_t> taken_mark_{0};  // the sequence of the mark taken last, plus 1; 0: none yet
  std::atomic<bool> busy_{false};  // a taken mark the device has not released yet
};

}  // namespace qtest
