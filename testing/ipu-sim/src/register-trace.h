// Seeing every host access to chosen register pages, one by one.
//
// The host's register stores land in shared memory, and a second store of
// the same value to the autoloader's data port leaves no trace there; a
// device thread that samples the registers cannot tell a stream of words
// from a single one. So the host's view of a traced page is protected: each
// access faults (SIGSEGV), the handler opens the page and single-steps the
// one instruction (the trap flag, then SIGTRAP), records the access with the
// value the register then holds, and closes the page again. The device
// consumes the record in order. x86-64 Linux only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qtest::trace {

struct Access {
  std::uint64_t sequence;  // shared with the simulator's other events, see next_sequence()
  std::uint32_t offset;    // from the start of the traced region
  std::uint32_t value;     // the register after the access
  bool write;
};

// How a page of the region is watched.
enum class Watch {
  kWrites,    // reads go straight through
  kAccesses,  // reads are recorded too
};

struct TracedPage {
  std::uint32_t offset;  // page-aligned, from the start of the region
  Watch watch;
};

// Called on the accessing thread after each host write to the register at
// `offset`, before the device can see the access; it runs inside a signal
// handler, so it must be async-signal-safe.
struct WriteHook {
  std::uint32_t offset = 0;
  void (*call)(void* context, std::uint32_t value, std::uint64_t sequence) = nullptr;
  void* context = nullptr;
};

// A global order over accesses and the simulator's other events.
std::uint64_t next_sequence();

// The CPU time, in nanoseconds, that the accessing threads have spent so far
// in trapping accesses to traced pages: from entering the fault handler to
// leaving the trap handler (two page-protection changes, the single step and
// the trap's delivery). The fault's delivery and the final return are left out.
std::uint64_t trap_cpu_ns();

// Starts recording accesses to `pages` of the `length` bytes at `base`, and
// calling `hook` on writes. Returns a slot number for collect() and stop(),
// or -1 when every slot is in use (the region then simply goes unwatched).
int start(void* base, std::size_t length, const std::vector<TracedPage>& pages, WriteHook hook = {});

// Stops recording for `slot` and gives the pages their full access back.
void stop(int slot);

// Arms a one-shot answer of the device: the next read through `slot` of the
// register at `offset` that finds its low 16 bits 0 leaves `value` in that
// register, before the host can read it again.
void raise_after_read(int slot, std::uint32_t offset, std::uint32_t value);
// Whether that answer was given since it was armed.
bool raised(int slot);

// Stores `value` in `word`, a register of `slot`'s region seen through the
// device's own mapping, if it holds `expected`; returns whether it did. The
// store falls between two host accesses, never during the single step of
// one, so every access reads the register wholly before or wholly after it:
// a read whose handler found the register in one state cannot return the
// other (and so a read the host took for an acknowledgement is one that
// raise_after_read answers). Called on the device's thread only.
bool store_between_accesses(int slot, std::uint32_t& word, std::uint32_t expected, std::uint32_t value);

// Appends the accesses of `slot` recorded since the last call to `out`.
// Returns false when accesses were lost because nobody collected in time.
bool collect(int slot, std::vector<Access>& out);

}  // namespace qtest::trace
