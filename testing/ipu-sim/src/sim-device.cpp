/*
 * Simulates the device node. open creates a shared-memory register window and starts a device
 * thread. check_map accepts only mappings of the whole window, and mapped starts tracing the
 * host's register accesses. The device thread, and any call to follow_host, collects the traced
 * accesses and reacts to them: it feeds the autoloader and takes marks, handing the transport
 * snapshot to the receiver. request answers ioctls from the host's memory. Every event is stored
 * with a sequence number from the trace, so the report can merge events and accesses in order.
 * finish stops the thread, writes the report and unmaps the window.
 */
#include "sim-device.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "real-calls.h"
#include "sim-clock.h"

namespace qtest {
namespace {

// How often the device thread looks for host accesses. Well below the
// host's 100-microsecond poll, so a wait sees the device's answer on its next read.
constexpr std::chrono::microseconds kDevicePeriod{20};

// Lower-case hex without padding, so 0x1c gives "0x1c". Sixteen bytes hold the longest result,
// "0xffffffff".
std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// memcpy reads an address the host passed in an ioctl argument, so the read need not be aligned
// for T.
template <class T>
T read_host(unsigned long address) {
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

// The device is hardware, not part of the host process: signals sent to the
// process must never be taken by its thread. Only the synchronous ones stay
// open, as they cannot be blocked.
void block_signals_on_device_thread() {
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGSEGV);
  sigdelset(&all, SIGTRAP);
  // Going through real:: keeps the simulator's interception of pthread_sigmask from seeing the
  // device thread's own mask.
  real::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

const char* handover_name(Handover::Kind kind) {
  switch (kind) {
    case Handover::Kind::kBatch:
      return "batch";
    case Handover::Kind::kExecuteSentinel:
      return "execute sentinel";
    case Handover::Kind::kUnreadable:
      return "unreadable";
  }
  // Reached only for a value outside the enum.
  return "";
}

}  // namespace

// Pages watched for every access come first, then the write pages. The mark page is upgraded to
// every access only when a raise is configured.
std::vector<trace::TracedPage> SimDevice::traced_pages() const {
  std::vector<trace::TracedPage> pages;
  for (std::uint32_t page : sim::kAllAccessPages) pages.push_back({page, trace::Watch::kAccesses});
  for (std::uint32_t page : sim::kWritePages) {
    // Raising the mark again answers the host's read of the acknowledgement, so that read must be seen.
    const bool reads_too = config_.raise_after_mark && page == sim::kHspPage;
    pages.push_back({page, reads_too ? trace::Watch::kAccesses : trace::Watch::kWrites});
  }
  return pages;
}

SimDevice::SimDevice(SimConfig config) : config_(std::move(config)) {}

SimDevice::~SimDevice() { finish(); }

// The open event is recorded even when the open is refused. The result is 0 or a positive errno
// value. On failure the memfd is closed so that fd_ stays -1.
int SimDevice::open(int flags) {
  record({{"event", "open"}, {"flags", flags}});
  if (int refused = config_.refusal(sim::kOpenOperation)) return refused;
  const int error = create_registers(flags);
  if (error != 0 && fd_ >= 0) {
    real::close(fd_);
    fd_ = -1;
  }
  return error;
}

int SimDevice::create_registers(int flags) {
  // The close-on-exec flag of the host's open carries over to the memfd that backs the registers.
  fd_ = ::memfd_create("ipu-sim-bar", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
  if (fd_ < 0) return errno;
  if (::ftruncate(fd_, sim::kBarBytes) != 0) return errno;
  void* mapping = real::mmap(nullptr, sim::kBarBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (mapping == MAP_FAILED) return errno;
  registers_ = static_cast<std::uint32_t*>(mapping);
  // Preset values are the device's state, not host writes to react to.
  for (const auto& [offset, value] : config_.registers) store(offset, value);
  // The thread starts last, after registers_ is set, because run reaches registers_ through
  // follow_host.
  thread_ = std::thread([this] { run(); });
  return 0;
}

// Only the whole window, at offset 0, readable and writable and shared, is accepted. For example,
// half the window or a private mapping gets EINVAL.
int SimDevice::check_map(std::size_t length, int prot, int flags, long offset) {
  record({{"event", "map"}, {"length", length}, {"prot", prot}, {"flags", flags}, {"offset", offset}});
  if (int refused = config_.refusal(sim::kMapOperation)) return refused;
  const bool read_write = (prot & (PROT_READ | PROT_WRITE)) == (PROT_READ | PROT_WRITE);
  if (length != sim::kBarBytes || offset != 0 || !read_write || (flags & MAP_SHARED) == 0) return EINVAL;
  return 0;
}

void SimDevice::mapped(void* address, std::size_t length) {
  {
    std::lock_guard lock(mutex_);
    host_mappings_.insert(address);
  }
  std::lock_guard follow(follow_mutex_);
  // Only the first mapping is traced while trace_slot_ is negative; later ones are tracked in
  // host_mappings_ but not watched. trace::start returns -1 when all its slots are taken, and that
  // leaves the mapping untraced. Its write hook on the mark register calls mark_written.
  if (trace_slot_ < 0) {
    trace_slot_ = trace::start(address, length, traced_pages(), {sim::kHspMark, &SimDevice::mark_written, this});
  }
}

bool SimDevice::owns_mapping(void* address) const {
  std::lock_guard lock(mutex_);
  return host_mappings_.count(address) != 0;
}

void SimDevice::unmapped(void* address, std::size_t length) {
  {
    std::lock_guard lock(mutex_);
    host_mappings_.erase(address);
  }
  // Whatever the host did through the mapping happened before it went.
  follow_host();
  {
    std::lock_guard follow(follow_mutex_);
    trace::stop(trace_slot_);
    trace_slot_ = -1;
  }
  record({{"event", "unmap"}, {"length", length}});
}

void SimDevice::host_memory_unmapped(void* address, std::size_t length) {
  const auto start = reinterpret_cast<std::uint64_t>(address);
  std::vector<nlohmann::ordered_json> gone;
  {
    // The device may be reading a buffer right now; it finishes first.
    std::lock_guard follow(follow_mutex_);
    std::lock_guard lock(mutex_);
    for (HostBuffer& buffer : buffers_) {
      // Both ranges are half-open, and they overlap unless one ends where the other begins or
      // earlier. For example, a buffer at 0x1000 of 0x100 bytes is untouched by an unmap starting
      // at 0x1100.
      if (!buffer.mapped || buffer.address >= start + length || start >= buffer.address + buffer.size) continue;
      buffer.mapped = false;
      if (buffer.attached && buffer.index == sim::kTransportIndex) snapshot_.forget();
      gone.push_back({{"event", "unmap host buffer"}, {"index", buffer.index}, {"attached", buffer.attached}});
    }
  }
  // record locks mutex_ itself, so the events are recorded only after the block above has released
  // it.
  for (auto& event : gone) record(std::move(event));
}

void SimDevice::closed() { record({{"event", "close"}}); }

int SimDevice::request(unsigned long number, unsigned long argument) {
  // The sequence is taken on entry, so in the sorted report the request comes before the host
  // accesses made after the ioctl began.
  const std::uint64_t sequence = trace::next_sequence();
  nlohmann::ordered_json event{{"event", "request"}};
  // The first matching request wins. A configured refusal replaces the answer entirely.
  for (const sim::Request& known : sim::kRequests) {
    if (known.number != number) continue;
    event["operation"] = known.operation;
    int result = config_.refusal(known.operation);
    if (result == 0) result = answer(known, argument, event);
    event["result"] = result;
    record(std::move(event), sequence);
    return result;
  }
  event["operation"] = "unknown";
  event["request"] = number;
  event["result"] = ENOTTY;
  record(std::move(event), sequence);
  return ENOTTY;
}

int SimDevice::answer(const sim::Request& request, unsigned long argument, nlohmann::ordered_json& event) {
  switch (request.argument) {
    case sim::Argument::kValue:
      // For detach, the ioctl argument is the buffer index itself, not a pointer.
      if (request.operation == "detach host buffer") return answer_detach(argument, event);
      event["argument"] = argument;
      return 0;
    case sim::Argument::kSecondaryId:
      event["value"] = read_host<std::uint32_t>(argument);
      return 0;
    case sim::Argument::kMailbox:
      return answer_mailbox(argument, event);
    case sim::Argument::kAttachBuffer:
      return answer_attach(argument, event);
  }
  return EINVAL;
}

int SimDevice::answer_mailbox(unsigned long argument, nlohmann::ordered_json& event) {
  // The argument points to two 64-bit host addresses: first the words sent, then where the reply
  // is written.
  const auto sent_address = read_host<std::uint64_t>(argument);
  const auto received_address = read_host<std::uint64_t>(argument + sizeof(std::uint64_t));
  std::uint32_t sent[sim::kMailboxWords];
  std::memcpy(sent, reinterpret_cast<const void*>(sent_address), sizeof sent);
  // The ICU echoes the request's identity in its first word; the rest is unused here.
  std::uint32_t received[sim::kMailboxWords] = {config_.reset_word.value_or(sent[0])};
  std::memcpy(reinterpret_cast<void*>(received_address), received, sizeof received);
  event["sent"] = sent;
  event["received"] = received;
  return 0;
}

int SimDevice::answer_attach(unsigned long argument, nlohmann::ordered_json& event) {
  // The argument struct holds a 32-bit index at byte 0, a 32-bit size at byte 4 and a 64-bit
  // address at byte 8. The event is filled in before the duplicate check, so a refused attach
  // still shows what was asked.
  const auto index = read_host<std::uint32_t>(argument);
  const auto size = read_host<std::uint32_t>(argument + 4);
  const auto address = read_host<std::uint64_t>(argument + 8);
  event["index"] = index;
  event["size"] = size;
  event["address"] = address;
  std::lock_guard follow(follow_mutex_);
  std::lock_guard lock(mutex_);
  if (indices_.count(index) != 0) return EBUSY;
  indices_[index] = buffers_.size();
  buffers_.push_back(HostBuffer{index, address, size, true, true});
  // If the snapshot cannot watch the transport, this is recorded as a fault, but the attach still
  // succeeds.
  if (index == sim::kTransportIndex && !snapshot_.watch(reinterpret_cast<const std::byte*>(address), size)) {
    faults_.push_back("the device has no memory to take the transport in");
  }
  return 0;
}

int SimDevice::answer_detach(unsigned long index, nlohmann::ordered_json& event) {
  event["index"] = index;
  std::lock_guard lock(mutex_);
  auto found = indices_.find(static_cast<std::uint32_t>(index));
  if (found == indices_.end()) return EINVAL;
  // The entry stays in buffers_ with attached cleared, so a later unmap of its memory is still
  // matched. Only the index is freed for reuse.
  buffers_[found->second].attached = false;
  if (index == sim::kTransportIndex) snapshot_.forget();
  indices_.erase(found);
  return 0;
}

std::uint32_t SimDevice::load(std::uint32_t offset) const {
  // Offsets are in bytes and the window is in 32-bit words, so offset 0x40 is word 16. atomic_ref
  // is used because host threads access the same memory.
  return std::atomic_ref<std::uint32_t>(registers_[offset / 4]).load();
}

void SimDevice::store(std::uint32_t offset, std::uint32_t value) {
  std::atomic_ref<std::uint32_t>(registers_[offset / 4]).store(value);
}

bool SimDevice::store_if(std::uint32_t offset, std::uint32_t expected, std::uint32_t value) {
  // Going through the trace keeps the compare-and-swap from landing inside a host access's single
  // step. With no slot (-1) it is a plain compare-and-swap.
  return trace::store_between_accesses(trace_slot_, registers_[offset / 4], expected, value);
}

void SimDevice::fault(std::string text) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(text));
}

void SimDevice::record(nlohmann::ordered_json event, std::uint64_t sequence) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(sequence, std::move(event));
}

void SimDevice::run() {
  block_signals_on_device_thread();
  // stop_ is checked once per period, so finish waits at most about one sleep before the join
  // returns.
  while (!stop_.load()) {
    follow_host();
    std::this_thread::sleep_for(kDevicePeriod);
  }
}

void SimDevice::follow_host() {
  // follow_mutex_ lets only one caller consume the trace ring at a time, whether the device
  // thread, unmapped or finish.
  std::lock_guard follow(follow_mutex_);
  std::vector<trace::Access> accesses;
  // When accesses were lost, the ones that remain are still reacted to.
  if (!trace::collect(trace_slot_, accesses)) fault("host register accesses were lost");
  for (const trace::Access& access : accesses) react(access);
  // The raise is checked after reacting, and raise_armed_ is cleared so the clock is stalled only
  // once for it.
  if (raise_armed_ && trace::raised(trace_slot_)) {
    raise_armed_ = false;
    if (config_.fast_clock) sim_clock::set_stalled(true);
  }
}

void SimDevice::react(const trace::Access& access) {
  // Data-port words go only to the autoloader image and never into accesses_, which keeps a long
  // stream out of the access log.
  if (access.write && access.offset == sim::kAutoloaderData) {
    autoloader_.word_streamed(access.value);
    return;
  }
  if (!access.write && access.offset == sim::kAutoloaderControl) autoloader_.control_read();
  {
    std::lock_guard lock(mutex_);
    accesses_.push_back(
        {{"access", access.write ? "write" : "read"}, {"offset", hex(access.offset)}, {"value", access.value}});
  }
  // Only writes change the device's state. A mark write that clears every mark bit is ignored.
  if (!access.write) return;
  if (access.offset == sim::kAutoloaderControl) {
    if ((access.value & sim::kAutoloaderBusy) != 0) {
      start_autoloader(access);
    } else {
      autoloader_.reset();
    }
  } else if (access.offset == sim::kHspMark && (access.value & sim::kMarkBits) != 0) {
    take_mark(access);
  }
}

// A write that sets the busy bit starts the autoloader; it clears the bit
// when done, unless the test holds it busy.
void SimDevice::start_autoloader(const trace::Access& access) {
  autoloader_.started();
  // With autoloader_starts = N, the first N starts complete. For example, with N = 1, starts_ is 1
  // on the second start, 1 < 1 is false, and that start stays busy.
  const bool completes = !config_.autoloader_starts || starts_ < *config_.autoloader_starts;
  ++starts_;
  record({{"event", "autoloader start"},
          {"control", access.value},
          {"setup", load(sim::kAutoloaderSetup)},
          {"completed", completes}},
         access.sequence);
  if (completes) {
    // The busy bit is cleared only if the register still holds the value the host wrote. If the
    // host has written it again since, nothing is stored.
    store_if(sim::kAutoloaderControl, access.value, access.value & ~sim::kAutoloaderBusy);
  } else if (config_.fast_clock) {
    sim_clock::set_stalled(true);
  }
}

// A write that leaves non-zero low bits in the mark register is a mark; the
// device takes the work and acknowledges by returning those bits to 0.
void SimDevice::take_mark(const trace::Access& access) {
  const auto began = std::chrono::steady_clock::now();
  // mark_acks counts marks the same way starts are counted above, so with a limit of 2 the third
  // mark is never acknowledged.
  const bool acknowledged = !config_.mark_acks || marks_ < *config_.mark_acks;
  ++marks_;
  nlohmann::ordered_json event{{"event", "mark"}, {"value", access.value}, {"acknowledged", acknowledged}};
  const bool handed_over = hand_over(access, event);
  event["ccsr"] = load(sim::kCcsr);
  std::vector<std::uint32_t> blocks;
  for (std::uint32_t block = 0; block < sim::kExchangeBlocks; ++block) {
    blocks.push_back(load(sim::exchange_block_register(block)));
  }
  event["exchange blocks"] = blocks;
  // The hold comes after the registers are sampled but before the acknowledgement. The host
  // therefore waits its whole length, and the device ns figure includes it.
  hold(marks_);
  // Until the acknowledgement the transport is the device's: the host has no
  // business writing to it.
  if (handed_over && acknowledged && snapshot_.changed()) {
    fault("mark " + std::to_string(marks_) + ": the host wrote into the transport after handing it over");
  }
  // A lost snapshot is left as it is. Any other snapshot is released so that the next mark can
  // take a new one.
  if (snapshot_.taken(access.sequence) != TransportSnapshot::Taken::kLost) snapshot_.release();
  if (acknowledged) arm_raise(marks_);
  event["device ns"] = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began)
                           .count();
  record(std::move(event), access.sequence);
  if (acknowledged) {
    // The acknowledgement is stored last, after the event is recorded, so the host cannot go on
    // before the device is done with this mark.
    store_if(sim::kHspMark, access.value, access.value & ~sim::kMarkBits);
  } else if (config_.fast_clock) {
    sim_clock::set_stalled(true);
  }
}

// What a mark hands over: tile batches and the execute sentinel through the
// registered transport, then the final mark; nothing after that. Returns
// whether it was the transport.
bool SimDevice::hand_over(const trace::Access& access, nlohmann::ordered_json& event) {
  // The marks move through three stages: transport handovers until the execute sentinel arrives,
  // then one final mark, then none.
  if (final_taken_) {
    event["handover"] = "none";
    return false;
  }
  if (sentinel_taken_) {
    final_taken_ = true;
    event["handover"] = "final";
    return false;
  }
  switch (snapshot_.taken(access.sequence)) {
    case TransportSnapshot::Taken::kTransport:
      break;
    case TransportSnapshot::Taken::kNone:
      event["handover"] = "none";
      return false;
    case TransportSnapshot::Taken::kLost:
      fault("mark " + std::to_string(marks_) + ": written before the device was done with the one before");
      event["handover"] = "unreadable";
      return false;
  }
  // The sentinel is known from the pages' summary, so the device never writes 40 MiB of 0xFF out again.
  Handover handover;
  // The snapshot is one the hook took at the moment the mark was written, on the host thread (see
  // mark_written).
  if (snapshot_.all_ones()) {
    handover.kind = Handover::Kind::kExecuteSentinel;
  } else {
    handover = receiver_.take(snapshot_.bytes());
  }
  event["handover"] = handover_name(handover.kind);
  if (handover.kind == Handover::Kind::kBatch) {
    event["batch"] = handover.batch;
    event["tiles"] = handover.tiles;
  }
  // After a sentinel, the next mark takes the final branch above.
  sentinel_taken_ = handover.kind == Handover::Kind::kExecuteSentinel;
  return true;
}

void SimDevice::mark_written(void* device, std::uint32_t value, std::uint64_t sequence) {
  // This runs on the host thread, inside the trace's signal handler. It takes the snapshot with
  // the mark's own sequence, which take_mark later matches with taken(sequence).
  if ((value & sim::kMarkBits) != 0) static_cast<SimDevice*>(device)->snapshot_.take(sequence);
}

void SimDevice::hold(std::uint64_t mark) {
  if (!config_.hold_mark || config_.hold_mark->first != mark) return;
  // The notice holds the process id. If opening or writing it fails, nothing is renamed, but the
  // hold still sleeps.
  if (!config_.hold_notice.empty()) {
    // Written whole under a temporary name, so a reader never sees it half done.
    const std::string partial = config_.hold_notice + ".partial";
    const int notice = real::open(partial.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (notice >= 0) {
      const std::string pid = std::to_string(::getpid());
      const bool written = ::write(notice, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
      real::close(notice);
      if (written) std::rename(partial.c_str(), config_.hold_notice.c_str());
    }
  }
  // This sleeps on the device thread while it holds follow_mutex_, so a host unmap or attach waits
  // until the hold ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(config_.hold_mark->second));
}

// Armed before the acknowledgement is stored, so the host's first read that
// finds it is the one answered. Once it is, the host's timeouts may pass at once.
void SimDevice::arm_raise(std::uint64_t mark) {
  if (!config_.raise_after_mark || *config_.raise_after_mark != mark) return;
  trace::raise_after_read(trace_slot_, sim::kHspMark, sim::kRaisedMark);
  raise_armed_ = true;
}

nlohmann::ordered_json SimDevice::report() const {
  nlohmann::ordered_json registers = nlohmann::ordered_json::object();
  if (registers_ != nullptr) {
    // Only non-zero words are listed, keyed by their hex byte offset.
    for (std::uint32_t offset = 0; offset < sim::kBarBytes; offset += 4) {
      if (const std::uint32_t value = load(offset); value != 0) registers[hex(offset)] = value;
    }
  }
  std::lock_guard lock(mutex_);
  auto ordered = events_;
  // The sort is stable, so events with the same sequence number keep the order in which they were
  // recorded.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (auto& [sequence, event] : ordered) events.push_back(std::move(event));
  std::vector<std::string> faults = faults_;
  // The receiver's faults follow the device's own faults.
  faults.insert(faults.end(), receiver_.faults().begin(), receiver_.faults().end());
  return {{"device", config_.device}, {"events", events},         {"accesses", accesses_},
          {"bootloader", autoloader_.report()}, {"tiles", receiver_.tiles_report()}, {"faults", faults},
          {"registers", registers}};
}

void SimDevice::finish() {
  if (finished_) return;
  finished_ = true;
  stop_.store(true);
  // The thread is joined before the last follow_host, so the ring is never consumed by two
  // followers at once.
  if (thread_.joinable()) thread_.join();
  if (registers_ != nullptr) follow_host();
  trace::stop(trace_slot_);
  trace_slot_ = -1;
  // The clock is unstalled so that readings made after the device is gone stop skipping; readings
  // still never go backwards.
  sim_clock::set_stalled(false);
  if (!config_.report.empty()) {
    std::ofstream out(config_.report, std::ios::trunc);
    out << report().dump(2) << '\n';
    if (!out) std::fprintf(stderr, "ipu-sim: cannot write report %s\n", config_.report.c_str());
  }
  // The report is written before the unmap because it reads the registers through this mapping.
  if (registers_ != nullptr) real::munmap(registers_, sim::kBarBytes);
  registers_ = nullptr;
}

}  // namespace qtest
