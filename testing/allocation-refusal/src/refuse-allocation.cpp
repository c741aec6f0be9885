// The allocation functions of the C library and anonymous mmap, replaced by
// ones that count and can refuse. Only allocations that the program under test makes on its main
// thread count: the simulated IPU's device thread and its intercepted calls
// (qtest_ipu_sim_busy) allocate for the stand-in, not for the program. The
// variables are read once, before the program's own code runs, and removed
// from the environment, so that the programs it starts (the stand-in SDK's
// tools) run unconstrained.
//
// Everything here runs inside malloc: no allocation, no locks, no stdio.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "qtest/allocation-refusal.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
void __libc_free(void* memory);
// Defined by the simulated IPU when it is preloaded too.
int qtest_ipu_sim_busy() __attribute__((weak));
}

namespace {

bool g_active = false;
pthread_t g_main_thread;
std::uint64_t g_counted = 0;
std::uint64_t g_refuse_one = 0;   // 0: none
std::uint64_t g_refuse_from = 0;  // 0: none
char g_count_file[4096] = {};

std::uint64_t read_decimal(const char* text) {
  std::uint64_t value = 0;
  for (; text != nullptr && *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<unsigned>(*text - '0');
  return value;
}

// True when this allocation is to fail; counts it first.
bool refuse() {
  if (!g_active || !pthread_equal(pthread_self(), g_main_thread)) return false;
  if (qtest_ipu_sim_busy != nullptr && qtest_ipu_sim_busy() != 0) return false;
  const std::uint64_t number = ++g_counted;
  return number == g_refuse_one || (g_refuse_from != 0 && number >= g_refuse_from);
}

__attribute__((constructor(101))) void start() {
  namespace variable = qtest::refusal_variable;
  g_refuse_one = read_decimal(getenv(variable::kRefuseOne));
  g_refuse_from = read_decimal(getenv(variable::kRefuseFrom));
  if (const char* path = getenv(variable::kCountFile)) {
    std::size_t i = 0;
    for (; path[i] != '\0' && i + 1 < sizeof g_count_file; ++i) g_count_file[i] = path[i];
    g_count_file[i] = '\0';
  }
  unsetenv(variable::kRefuseOne);
  unsetenv(variable::kRefuseFrom);
  unsetenv(variable::kCountFile);
  g_main_thread = pthread_self();
  g_active = true;
}

// Raw system calls: the simulated IPU intercepts open and close.
__attribute__((destructor(101))) void finish() {
  g_active = false;
  if (g_count_file[0] == '\0') return;
  char digits[24];
  std::size_t length = 0;
  std::uint64_t value = g_counted;
  do {
    digits[sizeof digits - 1 - length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  const long fd = syscall(SYS_openat, AT_FDCWD, g_count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (syscall(SYS_write, fd, digits + sizeof digits - length, length) < 0) {
    // Nothing to report to: the test then finds the file empty.
  }
  syscall(SYS_close, fd);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* malloc(std::size_t size) {
  if (refuse()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(std::size_t count, std::size_t size) {
  if (refuse()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, size);
}

// A refused reallocation leaves the block as it was, as a real failure does.
__attribute__((visibility("default"))) void* realloc(void* memory, std::size_t size) {
  if (refuse()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(memory, size);
}

__attribute__((visibility("default"))) void* reallocarray(void* memory, std::size_t count, std::size_t size) {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(memory, total);
}

__attribute__((visibility("default"))) void free(void* memory) { __libc_free(memory); }

__attribute__((visibility("default"))) void* memalign(std::size_t alignment, std::size_t size) {
  if (refuse()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
  if (refuse()) return ENOMEM;
  void* memory = __libc_memalign(alignment, size);
  if (memory == nullptr) return ENOMEM;
  *out = memory;
  return 0;
}

__attribute__((visibility("default"))) void* valloc(std::size_t size) {
  if (refuse()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_valloc(size);
}

__attribute__((visibility("default"))) void* pvalloc(std::size_t size) {
  if (refuse()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_pvalloc(size);
}

// Anonymous mappings that the program asks for itself are allocations too
// (the package reader's buffers are mappings); the C library's own, for its
// heap and thread stacks, never come through here.
__attribute__((visibility("default"))) void* mmap(void* address, std::size_t length, int prot, int flags, int fd,
                                                  off_t offset) {
  if ((flags & MAP_ANONYMOUS) != 0 && (flags & MAP_FIXED) == 0 && refuse()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return reinterpret_cast<void*>(syscall(SYS_mmap, address, length, prot, flags, fd, offset));
}

__attribute__((visibility("default"))) void* mmap64(void* address, std::size_t length, int prot, int flags, int fd,
                                                    off_t offset) {
  return mmap(address, length, prot, flags, fd, offset);
}

}  // extern "C"
