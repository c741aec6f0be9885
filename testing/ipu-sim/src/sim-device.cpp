#include "sim-device.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "real-calls.h"

namespace qtest {
namespace {

// How often the device thread looks at its registers. Well below the host's
// 100-microsecond poll, so a wait sees the device's answer on its next read.
constexpr std::chrono::microseconds kDevicePeriod{20};

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

template <class T>
T read_host(unsigned long address) {
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

}  // namespace

SimDevice::SimDevice(SimConfig config) : config_(std::move(config)) {}

SimDevice::~SimDevice() { finish(); }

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
  fd_ = ::memfd_create("ipu-sim-bar", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
  if (fd_ < 0) return errno;
  if (::ftruncate(fd_, sim::kBarBytes) != 0) return errno;
  void* mapping = real::mmap(nullptr, sim::kBarBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (mapping == MAP_FAILED) return errno;
  registers_ = static_cast<std::uint32_t*>(mapping);
  for (const auto& [offset, value] : config_.registers) store(offset, value);
  // Preset values are the device's state, not host writes to react to.
  seen_control_ = load(sim::kAutoloaderControl);
  seen_mark_ = load(sim::kHspMark);
  thread_ = std::thread([this] { run(); });
  return 0;
}

int SimDevice::check_map(std::size_t length, int prot, int flags, long offset) {
  record({{"event", "map"}, {"length", length}, {"prot", prot}, {"flags", flags}, {"offset", offset}});
  if (int refused = config_.refusal(sim::kMapOperation)) return refused;
  const bool read_write = (prot & (PROT_READ | PROT_WRITE)) == (PROT_READ | PROT_WRITE);
  if (length != sim::kBarBytes || offset != 0 || !read_write || (flags & MAP_SHARED) == 0) return EINVAL;
  return 0;
}

void SimDevice::mapped(void* address, std::size_t) {
  std::lock_guard lock(mutex_);
  host_mappings_.insert(address);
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
  record({{"event", "unmap"}, {"length", length}});
}

void SimDevice::closed() { record({{"event", "close"}}); }

int SimDevice::request(unsigned long number, unsigned long argument) {
  nlohmann::ordered_json event{{"event", "request"}};
  for (const sim::Request& known : sim::kRequests) {
    if (known.number != number) continue;
    event["operation"] = known.operation;
    int result = config_.refusal(known.operation);
    if (result == 0) result = answer(known, argument, event);
    event["result"] = result;
    record(std::move(event));
    return result;
  }
  event["operation"] = "unknown";
  event["request"] = number;
  event["result"] = ENOTTY;
  record(std::move(event));
  return ENOTTY;
}

int SimDevice::answer(const sim::Request& request, unsigned long argument, nlohmann::ordered_json& event) {
  switch (request.argument) {
    case sim::Argument::kValue:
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
  const auto index = read_host<std::uint32_t>(argument);
  const auto size = read_host<std::uint32_t>(argument + 4);
  const auto address = read_host<std::uint64_t>(argument + 8);
  event["index"] = index;
  event["size"] = size;
  event["address"] = address;
  std::lock_guard lock(mutex_);
  if (buffers_.count(index) != 0) return EBUSY;
  buffers_[index] = HostBuffer{address, size};
  return 0;
}

int SimDevice::answer_detach(unsigned long index, nlohmann::ordered_json& event) {
  event["index"] = index;
  std::lock_guard lock(mutex_);
  return buffers_.erase(static_cast<std::uint32_t>(index)) != 0 ? 0 : EINVAL;
}

std::uint32_t SimDevice::load(std::uint32_t offset) const {
  return std::atomic_ref<std::uint32_t>(registers_[offset / 4]).load();
}

void SimDevice::store(std::uint32_t offset, std::uint32_t value) {
  std::atomic_ref<std::uint32_t>(registers_[offset / 4]).store(value);
}

bool SimDevice::store_if(std::uint32_t offset, std::uint32_t expected, std::uint32_t value) {
  return std::atomic_ref<std::uint32_t>(registers_[offset / 4]).compare_exchange_strong(expected, value);
}

void SimDevice::record(nlohmann::ordered_json event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

void SimDevice::run() {
  while (!stop_.load()) {
    watch_autoloader();
    watch_mark();
    std::this_thread::sleep_for(kDevicePeriod);
  }
}

// A write that sets the busy bit starts the autoloader; it clears the bit
// when done, unless the test holds it busy.
void SimDevice::watch_autoloader() {
  const std::uint32_t control = load(sim::kAutoloaderControl);
  if (control == seen_control_) return;
  seen_control_ = control;
  if ((control & sim::kAutoloaderBusy) == 0) return;
  const bool completes = !config_.autoloader_starts || starts_ < *config_.autoloader_starts;
  ++starts_;
  record({{"event", "autoloader start"},
          {"control", control},
          {"setup", load(sim::kAutoloaderSetup)},
          {"completed", completes}});
  if (completes && store_if(sim::kAutoloaderControl, control, control & ~sim::kAutoloaderBusy)) {
    seen_control_ = control & ~sim::kAutoloaderBusy;
  }
}

// A write that leaves non-zero low bits in the mark register is a mark; the
// device takes the work and acknowledges by returning those bits to 0.
void SimDevice::watch_mark() {
  const std::uint32_t mark = load(sim::kHspMark);
  if (mark == seen_mark_) return;
  seen_mark_ = mark;
  if ((mark & sim::kMarkBits) == 0) return;
  const bool acknowledged = !config_.mark_acks || marks_ < *config_.mark_acks;
  ++marks_;
  record({{"event", "mark"}, {"value", mark}, {"acknowledged", acknowledged}});
  if (acknowledged && store_if(sim::kHspMark, mark, mark & ~sim::kMarkBits)) seen_mark_ = mark & ~sim::kMarkBits;
}

nlohmann::ordered_json SimDevice::report() const {
  nlohmann::ordered_json registers = nlohmann::ordered_json::object();
  if (registers_ != nullptr) {
    for (std::uint32_t offset = 0; offset < sim::kBarBytes; offset += 4) {
      if (const std::uint32_t value = load(offset); value != 0) registers[hex(offset)] = value;
    }
  }
  std::lock_guard lock(mutex_);
  return {{"device", config_.device}, {"events", events_}, {"registers", registers}};
}

void SimDevice::finish() {
  if (finished_) return;
  finished_ = true;
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (!config_.report.empty()) {
    std::ofstream out(config_.report, std::ios::trunc);
    out << report().dump(2) << '\n';
    if (!out) std::fprintf(stderr, "ipu-sim: cannot write report %s\n", config_.report.c_str());
  }
  if (registers_ != nullptr) real::munmap(registers_, sim::kBarBytes);
  registers_ = nullptr;
}

}  // namespace qtest
