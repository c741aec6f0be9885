// The interception layer: the C library calls through which a program reaches
// a device node. Calls on the simulated node go to its SimDevice; every other
// call passes straight through to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "qtest/ipu-sim-variables.h"
#include "real-calls.h"
#include "register-trace.h"
#include "sim-clock.h"
#include "sim-device.h"

namespace qtest {
namespace {

// How deep the calling thread is in the simulator's own calls; see
// qtest_ipu_sim_busy. Counted for every intercepted call, the passed-through
// ones too, which is harmless: they allocate nothing of the host's. Mappings
// are the exception: one that is not of the device is the host's own.
thread_local int t_sim_calls = 0;

class SimCall {
 public:
  SimCall() { ++t_sim_calls; }
  ~SimCall() { --t_sim_calls; }
  SimCall(const SimCall&) = delete;
  SimCall& operator=(const SimCall&) = delete;
};

// The open simulated devices. The lock is never held while a device or the C
// library runs, since either may come back through the interception layer.
class Registry {
 public:
  void add(std::shared_ptr<SimDevice> device) {
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(device));
    count_.store(devices_.size());
  }

  std::shared_ptr<SimDevice> by_fd(int fd) {
    if (count_.load() == 0) return nullptr;  // the common case: no device open
    std::lock_guard lock(mutex_);
    auto found = std::find_if(devices_.begin(), devices_.end(), [fd](const auto& d) { return d->fd() == fd; });
    return found == devices_.end() ? nullptr : *found;
  }

  std::shared_ptr<SimDevice> by_mapping(void* address) {
    if (count_.load() == 0) return nullptr;
    std::lock_guard lock(mutex_);
    auto found = std::find_if(devices_.begin(), devices_.end(),
                              [address](const auto& d) { return d->owns_mapping(address); });
    return found == devices_.end() ? nullptr : *found;
  }

  std::shared_ptr<SimDevice> take(int fd) {
    if (count_.load() == 0) return nullptr;
    std::lock_guard lock(mutex_);
    auto found = std::find_if(devices_.begin(), devices_.end(), [fd](const auto& d) { return d->fd() == fd; });
    if (found == devices_.end()) return nullptr;
    std::shared_ptr<SimDevice> device = std::move(*found);
    devices_.erase(found);
    count_.store(devices_.size());
    return device;
  }

  std::vector<std::shared_ptr<SimDevice>> all() {
    if (count_.load() == 0) return {};
    std::lock_guard lock(mutex_);
    return devices_;
  }

  std::vector<std::shared_ptr<SimDevice>> take_all() {
    std::lock_guard lock(mutex_);
    count_.store(0);
    return std::exchange(devices_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<SimDevice>> devices_;
  std::atomic<std::size_t> count_{0};
};

// Never destroyed: close() and munmap() may still be called after static
// destructors ran. Made on first use, which may come in a call of the host's.
Registry& registry() {
  static Registry* const instance = [] {
    const SimCall in_simulator;
    return new Registry;
  }();
  return *instance;
}

// CPU time of the calling thread spent asleep in nanosleep; see qtest_ipu_sim_sleep_cpu_ns.
thread_local std::uint64_t t_sleep_cpu_ns = 0;

std::int64_t thread_cpu_ns() {
  timespec now{};
  real::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// A device still open when the process exits gets its report all the same;
// what that allocates is the simulator's too.
struct ReportAtExit {
  ~ReportAtExit() {
    const SimCall in_simulator;
    for (auto& device : registry().take_all()) device->finish();
  }
};
const ReportAtExit report_at_exit;

template <class Passthrough>
int intercept_open(const char* path, int flags, Passthrough passthrough) {
  const char* device_path = sim_device_path();
  if (device_path == nullptr || path == nullptr || std::strcmp(path, device_path) != 0) return passthrough();
  auto device = std::make_shared<SimDevice>(SimConfig::from_environment());
  if (const int error = device->open(flags); error != 0) {
    device->finish();
    errno = error;
    return -1;
  }
  registry().add(device);
  return device->fd();
}

// The mode argument exists only when the flags create a file.
mode_t mode_argument(int flags, va_list& arguments) {
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return creates ? static_cast<mode_t>(va_arg(arguments, unsigned int)) : 0;
}

// Only a mapping of the device is the simulator's: any other is the host's
// own, an allocation of the host's when anonymous.
template <class RealMap>
void* intercept_mmap(size_t length, int prot, int flags, int fd, off_t offset, RealMap real_map) {
  auto device = registry().by_fd(fd);
  if (device == nullptr) return real_map();
  const SimCall in_simulator;
  if (const int error = device->check_map(length, prot, flags, offset); error != 0) {
    errno = error;
    return MAP_FAILED;
  }
  void* mapping = real_map();
  if (mapping != MAP_FAILED) device->mapped(mapping, length);
  return mapping;
}

}  // namespace
}  // namespace qtest

using qtest::registry;

extern "C" {

// Lets a test executable make sure the simulator is linked in and loaded.
__attribute__((visibility("default"))) int qtest_ipu_sim_loaded() { return 1; }

__attribute__((visibility("default"))) int qtest_ipu_sim_busy() { return qtest::t_sim_calls > 0 ? 1 : 0; }

__attribute__((visibility("default"))) std::uint64_t qtest_ipu_sim_trap_cpu_ns() { return qtest::trace::trap_cpu_ns(); }

__attribute__((visibility("default"))) std::uint64_t qtest_ipu_sim_sleep_cpu_ns() { return qtest::t_sleep_cpu_ns; }

int open(const char* path, int flags, ...) {
  const qtest::SimCall in_simulator;
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = qtest::mode_argument(flags, arguments);
  va_end(arguments);
  return qtest::intercept_open(path, flags, [&] { return qtest::real::open(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
  const qtest::SimCall in_simulator;
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = qtest::mode_argument(flags, arguments);
  va_end(arguments);
  return qtest::intercept_open(path, flags, [&] { return qtest::real::open64(path, flags, mode); });
}

int openat(int dirfd, const char* path, int flags, ...) {
  const qtest::SimCall in_simulator;
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = qtest::mode_argument(flags, arguments);
  va_end(arguments);
  return qtest::intercept_open(path, flags, [&] { return qtest::real::openat(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char* path, int flags, ...) {
  const qtest::SimCall in_simulator;
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = qtest::mode_argument(flags, arguments);
  va_end(arguments);
  return qtest::intercept_open(path, flags, [&] { return qtest::real::openat64(dirfd, path, flags, mode); });
}

int close(int fd) {
  const qtest::SimCall in_simulator;
  auto device = registry().take(fd);
  if (device == nullptr) return qtest::real::close(fd);
  device->closed();
  const int result = qtest::real::close(fd);
  const int saved = errno;
  device->finish();
  errno = saved;
  return result;
}

int ioctl(int fd, unsigned long request, ...) noexcept {
  const qtest::SimCall in_simulator;
  va_list arguments;
  va_start(arguments, request);
  // Every request takes one argument, an integer or an address, both passed as a machine word.
  const unsigned long argument = va_arg(arguments, unsigned long);
  va_end(arguments);
  auto device = registry().by_fd(fd);
  if (device == nullptr) return qtest::real::ioctl(fd, request, argument);
  if (const int error = device->request(request, argument); error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

void* mmap(void* address, size_t length, int prot, int flags, int fd, off_t offset) noexcept {
  return qtest::intercept_mmap(length, prot, flags, fd, offset,
                               [&] { return qtest::real::mmap(address, length, prot, flags, fd, offset); });
}

void* mmap64(void* address, size_t length, int prot, int flags, int fd, off_t offset) noexcept {
  return qtest::intercept_mmap(length, prot, flags, fd, offset,
                               [&] { return qtest::real::mmap64(address, length, prot, flags, fd, offset); });
}

int munmap(void* address, size_t length) noexcept {
  const qtest::SimCall in_simulator;
  if (auto device = registry().by_mapping(address); device != nullptr) {
    device->unmapped(address, length);
  } else {
    for (auto& open_device : registry().all()) open_device->host_memory_unmapped(address, length);
  }
  return qtest::real::munmap(address, length);
}

// The register trace works through SIGSEGV and SIGTRAP. A fault while they
// are blocked would kill the process instead of reaching the trace, so they
// are left out of any mask the host sets; they are never sent
// asynchronously, so the host's own blocking loses nothing.
int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) noexcept {
  if (const char* refusal = std::getenv(qtest::sim_variable::kSigmaskErrno)) return std::atoi(refusal);
  if (set == nullptr || how == SIG_UNBLOCK) return qtest::real::pthread_sigmask(how, set, old);
  sigset_t kept = *set;
  sigdelset(&kept, SIGSEGV);
  sigdelset(&kept, SIGTRAP);
  return qtest::real::pthread_sigmask(how, &kept, old);
}

// Monotonic readings skip ahead while the device withholds an answer on a
// test's request (sim-clock.h); every other clock passes through.
int clock_gettime(clockid_t clock, struct timespec* time) noexcept {
  const int result = qtest::real::clock_gettime(clock, time);
  if (result != 0 || clock != CLOCK_MONOTONIC) return result;
  const std::int64_t skew = qtest::sim_clock::monotonic_skew_ns();
  if (skew == 0) return result;
  constexpr std::int64_t kNsPerSecond = 1'000'000'000;
  const std::int64_t nanoseconds = time->tv_nsec + skew % kNsPerSecond;
  time->tv_sec += skew / kNsPerSecond + nanoseconds / kNsPerSecond;
  time->tv_nsec = nanoseconds % kNsPerSecond;
  return result;
}

// Passed through; only the CPU time the sleep costs its thread is noted.
int nanosleep(const struct timespec* duration, struct timespec* remaining) {
  const std::int64_t began = qtest::thread_cpu_ns();
  const int result = qtest::real::nanosleep(duration, remaining);
  const int saved = errno;
  qtest::t_sleep_cpu_ns += static_cast<std::uint64_t>(qtest::thread_cpu_ns() - began);
  errno = saved;
  return result;
}

}  // extern "C"
