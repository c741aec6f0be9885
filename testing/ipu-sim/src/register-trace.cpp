#include "register-trace.h"

#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#if !defined(__x86_64__) || !defined(__linux__)
#error "the register trace single-steps with the x86-64 trap flag"
#endif

namespace qtest::trace {
namespace {

constexpr std::size_t kSlots = 8;
constexpr std::size_t kPagesPerSlot = 16;
// Far more than the host can make between two collections by the device thread.
constexpr std::uint64_t kRingEntries = 1 << 15;
constexpr std::uintptr_t kPageBytes = 4096;
constexpr greg_t kTrapFlag = 0x100;       // EFLAGS.TF
constexpr greg_t kWriteFault = 0x2;       // page-fault error code: the access was a write
constexpr std::uint32_t kNoRaise = 0xFFFFFFFF;
constexpr std::uint32_t kLowHalf = 0xFFFF;

struct Entry {
  std::uint64_t sequence;
  std::uint32_t offset;
  std::uint32_t value;
  bool write;
};

// Everything the signal handlers touch is fixed-size and lock-free: they
// may interrupt the host anywhere, the simulator's own locks included.
struct Slot {
  std::atomic<std::uintptr_t> base{0};  // 0: free
  std::size_t length = 0;
  std::array<TracedPage, kPagesPerSlot> pages{};
  std::size_t page_count = 0;
  WriteHook hook;
  std::array<Entry, kRingEntries> ring{};
  std::atomic<std::uint64_t> written{0};
  std::uint64_t collected = 0;  // device side only
  // The armed one-shot answer to a read (raise_after_read); kNoRaise: none.
  std::atomic<std::uint32_t> raise_offset{kNoRaise};
  std::uint32_t raise_value = 0;
  std::atomic<bool> raised{false};
  // A host access is being single-stepped / the device is storing between
  // accesses (store_between_accesses): each side sets its own flag, then
  // waits while the other's is set, so the two never overlap.
  std::atomic<bool> stepping{false};
  std::atomic<bool> storing{false};
};

std::array<Slot, kSlots>& slots() {
  static auto* const instance = new std::array<Slot, kSlots>;
  return *instance;
}

std::atomic<std::uint64_t> g_sequence{0};
std::atomic<std::uint64_t> g_trap_cpu_ns{0};

// The calling thread's CPU time; clock_gettime is async-signal-safe.
std::int64_t thread_cpu_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The access being single-stepped. Only the host thread that faulted gets
// here, and it cannot fault again before its trap.
struct Stepping {
  Slot* slot = nullptr;
  std::uintptr_t address = 0;
  const TracedPage* page = nullptr;
  bool write = false;
  std::int64_t began_ns = 0;  // thread CPU time as the fault handler began
  std::uint32_t before = 0;   // the register before the access
};
Stepping g_stepping;

struct sigaction g_previous_segv;
struct sigaction g_previous_trap;

int protection(Watch watch) { return watch == Watch::kWrites ? PROT_READ : PROT_NONE; }

std::uintptr_t page_start(const Slot& slot, const TracedPage& page) { return slot.base.load() + page.offset; }

// The traced page of some slot that holds `address`, if any.
bool find_page(std::uintptr_t address, Slot*& slot, const TracedPage*& page) {
  for (Slot& candidate : slots()) {
    const std::uintptr_t base = candidate.base.load();
    if (base == 0 || address < base || address - base >= candidate.length) continue;
    for (std::size_t i = 0; i < candidate.page_count; ++i) {
      const std::uintptr_t start = base + candidate.pages[i].offset;
      if (address >= start && address - start < kPageBytes) {
        slot = &candidate;
        page = &candidate.pages[i];
        return true;
      }
    }
  }
  return false;
}

// A signal that is not ours goes where it would have gone without us.
void pass_on(int signal, siginfo_t* info, void* context, const struct sigaction& previous) {
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
  } else {
    // Returning re-runs the faulting instruction under the default action.
    ::sigaction(signal, &previous, nullptr);
  }
}

void on_fault(int signal, siginfo_t* info, void* context) {
  const std::int64_t began_ns = thread_cpu_ns();
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  Slot* slot = nullptr;
  const TracedPage* page = nullptr;
  if (!find_page(address, slot, page)) return pass_on(signal, info, context, g_previous_segv);
  auto* machine = static_cast<ucontext_t*>(context);
  slot->stepping.store(true);
  // The device sets its flag only around one compare-and-swap.
  while (slot->storing.load()) {
  }
  g_stepping = {slot, address, page, (machine->uc_mcontext.gregs[REG_ERR] & kWriteFault) != 0, began_ns};
  ::mprotect(reinterpret_cast<void*>(page_start(*slot, *page)), kPageBytes, PROT_READ | PROT_WRITE);
  g_stepping.before = *reinterpret_cast<volatile std::uint32_t*>(address & ~std::uintptr_t{3});
  machine->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
}

void on_trap(int signal, siginfo_t* info, void* context) {
  if (g_stepping.slot == nullptr) return pass_on(signal, info, context, g_previous_trap);
  Slot& slot = *g_stepping.slot;
  const std::uintptr_t word = g_stepping.address & ~std::uintptr_t{3};
  const std::uint64_t index = slot.written.load(std::memory_order_relaxed);
  slot.ring[index % kRingEntries] = {g_sequence.fetch_add(1), static_cast<std::uint32_t>(word - slot.base.load()),
                                     *reinterpret_cast<volatile std::uint32_t*>(word), g_stepping.write};
  const Entry& recorded = slot.ring[index % kRingEntries];
  if (recorded.write && slot.hook.call != nullptr && recorded.offset == slot.hook.offset) {
    slot.hook.call(slot.hook.context, recorded.value, recorded.sequence);
  }
  slot.written.store(index + 1, std::memory_order_release);
  // The device only ever lowers the register meanwhile, so a read that found
  // 0 both before and after the access is certain to have read 0.
  if (!recorded.write && recorded.offset == slot.raise_offset.load() && (g_stepping.before & kLowHalf) == 0 &&
      (recorded.value & kLowHalf) == 0) {
    *reinterpret_cast<volatile std::uint32_t*>(word) = slot.raise_value;
    slot.raise_offset.store(kNoRaise);
    slot.raised.store(true);
  }
  ::mprotect(reinterpret_cast<void*>(page_start(slot, *g_stepping.page)), kPageBytes,
             protection(g_stepping.page->watch));
  static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
  g_trap_cpu_ns.fetch_add(static_cast<std::uint64_t>(thread_cpu_ns() - g_stepping.began_ns));
  g_stepping = {};
  slot.stepping.store(false);
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    action.sa_sigaction = on_fault;
    ::sigaction(SIGSEGV, &action, &g_previous_segv);
    action.sa_sigaction = on_trap;
    ::sigaction(SIGTRAP, &action, &g_previous_trap);
  });
}

}  // namespace

std::uint64_t next_sequence() { return g_sequence.fetch_add(1); }

std::uint64_t trap_cpu_ns() { return g_trap_cpu_ns.load(); }

int start(void* base, std::size_t length, const std::vector<TracedPage>& pages, WriteHook hook) {
  if (pages.size() > kPagesPerSlot) {
    std::fprintf(stderr, "ipu-sim: too many traced pages\n");
    std::abort();
  }
  install_handlers();
  static std::mutex mutex;  // slots are claimed from ordinary code only
  std::lock_guard lock(mutex);
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& slot = slots()[i];
    if (slot.base.load() != 0) continue;
    slot.length = length;
    slot.page_count = pages.size();
    std::copy(pages.begin(), pages.end(), slot.pages.begin());
    slot.hook = hook;
    slot.written.store(0);
    slot.collected = 0;
    slot.raise_offset.store(kNoRaise);
    slot.raised.store(false);
    slot.stepping.store(false);
    slot.storing.store(false);
    slot.base.store(reinterpret_cast<std::uintptr_t>(base));
    for (const TracedPage& page : pages) {
      ::mprotect(static_cast<char*>(base) + page.offset, kPageBytes, protection(page.watch));
    }
    return static_cast<int>(i);
  }
  return -1;
}

void stop(int slot_number) {
  if (slot_number < 0) return;
  Slot& slot = slots()[static_cast<std::size_t>(slot_number)];
  const std::uintptr_t base = slot.base.load();
  for (std::size_t i = 0; i < slot.page_count; ++i) {
    ::mprotect(reinterpret_cast<void*>(base + slot.pages[i].offset), kPageBytes, PROT_READ | PROT_WRITE);
  }
  slot.base.store(0);
}

void raise_after_read(int slot_number, std::uint32_t offset, std::uint32_t value) {
  if (slot_number < 0) return;
  Slot& slot = slots()[static_cast<std::size_t>(slot_number)];
  slot.raise_value = value;
  slot.raised.store(false);
  slot.raise_offset.store(offset);
}

bool store_between_accesses(int slot_number, std::uint32_t& word, std::uint32_t expected, std::uint32_t value) {
  std::atomic_ref<std::uint32_t> target(word);
  if (slot_number < 0) return target.compare_exchange_strong(expected, value);
  Slot& slot = slots()[static_cast<std::size_t>(slot_number)];
  while (true) {
    slot.storing.store(true);
    if (!slot.stepping.load()) break;
    // Stepping waits for storing: give way until the access is done.
    slot.storing.store(false);
    while (slot.stepping.load()) std::this_thread::yield();
  }
  const bool stored = target.compare_exchange_strong(expected, value);
  slot.storing.store(false);
  return stored;
}

bool raised(int slot_number) {
  return slot_number >= 0 && slots()[static_cast<std::size_t>(slot_number)].raised.load();
}

bool collect(int slot_number, std::vector<Access>& out) {
  if (slot_number < 0) return true;
  Slot& slot = slots()[static_cast<std::size_t>(slot_number)];
  const std::uint64_t written = slot.written.load(std::memory_order_acquire);
  bool complete = written - slot.collected <= kRingEntries;
  if (!complete) slot.collected = written - kRingEntries;
  for (; slot.collected < written; ++slot.collected) {
    const Entry& entry = slot.ring[slot.collected % kRingEntries];
    out.push_back({entry.sequence, entry.offset, entry.value, entry.write});
  }
  return complete;
}

}  // namespace qtest::trace
