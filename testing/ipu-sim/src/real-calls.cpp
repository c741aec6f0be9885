/*
 * Forwards each wrapped call to the definition of the same symbol that comes after this library's,
 * as found by dlsym(RTLD_NEXT). The simulator uses these so that its own opens, mappings, signal
 * masks and clock readings skip its interception layer. Each wrapper looks its symbol up once, on
 * its first call. A symbol with no next definition prints a message and aborts the process.
 */
#include "real-calls.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace qtest::real {
namespace {

// The next definition of `name` after the simulator's own, looked up once.
template <class Function>
Function next(const char* name) {
  // RTLD_NEXT searches only the objects loaded after this one, so the lookup passes over the
  // simulator's own definition of the same name.
  void* symbol = ::dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "ipu-sim: no next definition of %s\n", name);
    std::abort();
  }
  return reinterpret_cast<Function>(symbol);
}

}  // namespace

int open(const char* path, int flags, mode_t mode) {
  // The static is initialised on the first call, and C++ makes that initialisation thread-safe.
  // The C library declares open as variadic, so it is called through a variadic pointer. mode is
  // always passed, but open reads it only when flags ask to create a file.
  static const auto function = next<int (*)(const char*, int, ...)>("open");
  return function(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, mode_t mode) {
  static const auto function = next<int (*)(int, const char*, int, ...)>("openat");
  return function(dirfd, path, flags, mode);
}

int open64(const char* path, int flags, mode_t mode) {
  static const auto function = next<int (*)(const char*, int, ...)>("open64");
  return function(path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, mode_t mode) {
  static const auto function = next<int (*)(int, const char*, int, ...)>("openat64");
  return function(dirfd, path, flags, mode);
}

int close(int fd) {
  static const auto function = next<int (*)(int)>("close");
  return function(fd);
}

int ioctl(int fd, unsigned long request, unsigned long argument) {
  // ioctl is variadic too, so the third argument is passed as an unsigned long whatever the
  // request's real argument type is.
  static const auto function = next<int (*)(int, unsigned long, ...)>("ioctl");
  return function(fd, request, argument);
}

void* mmap(void* address, std::size_t length, int prot, int flags, int fd, off_t offset) {
  static const auto function = next<void* (*)(void*, std::size_t, int, int, int, off_t)>("mmap");
  return function(address, length, prot, flags, fd, offset);
}

void* mmap64(void* address, std::size_t length, int prot, int flags, int fd, off_t offset) {
  static const auto function = next<void* (*)(void*, std::size_t, int, int, int, off_t)>("mmap64");
  return function(address, length, prot, flags, fd, offset);
}

int munmap(void* address, std::size_t length) {
  static const auto function = next<int (*)(void*, std::size_t)>("munmap");
  return function(address, length);
}

int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
  static const auto function = next<int (*)(int, const sigset_t*, sigset_t*)>("pthread_sigmask");
  return function(how, set, old);
}

int clock_gettime(clockid_t clock, struct timespec* time) {
  static const auto function = next<int (*)(clockid_t, struct timespec*)>("clock_gettime");
  return function(clock, time);
}

int nanosleep(const struct timespec* duration, struct timespec* remaining) {
  static const auto function = next<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
  return function(duration, remaining);
}

}  // namespace qtest::real
