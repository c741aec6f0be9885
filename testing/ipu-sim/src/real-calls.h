// The C library's own versions of the calls the simulator intercepts. The
// simulator's own mappings go through these, so they never reach the
// interception layer and never count as the host's.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>

namespace qtest::real {

int open(const char* path, int flags, mode_t mode);
int openat(int dirfd, const char* path, int flags, mode_t mode);
int open64(const char* path, int flags, mode_t mode);
int openat64(int dirfd, const char* path, int flags, mode_t mode);
int close(int fd);
int ioctl(int fd, unsigned long request, unsigned long argument);
void* mmap(void* address, std::size_t length, int prot, int flags, int fd, off_t offset);
void* mmap64(void* address, std::size_t length, int prot, int flags, int fd, off_t offset);
int munmap(void* address, std::size_t length);
int pthread_sigmask(int how, const sigset_t* set, sigset_t* old);
int clock_gettime(clockid_t clock, struct timespec* time);
int nanosleep(const struct timespec* duration, struct timespec* remaining);

}  // namespace qtest::real
