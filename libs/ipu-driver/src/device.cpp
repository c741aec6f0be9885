/*
 * Opens the IPU device node, maps its configuration BAR and attaches the IPU, then serves
 * offset-checked register accesses and driver requests over that node. Device owns the descriptor
 * and the mapping: a move hands both over and leaves the source at -1 and null, and release frees
 * only what is still held. ioctl_value and ioctl_pointer turn a failed request into an Io error
 * that carries errno.
 */
#include "ipu_driver/device.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "ipu_driver/configuration-bar.h"
#include "ipu_driver/register-window.h"

namespace ipu_driver {

Result<Device> Device::open(std::string_view path) {
  // A NUL inside the view would end the C string early, so a different path would be opened.
  if (path.find('\0') != std::string_view::npos) return tl::unexpected(DriverError::invalid("NUL in path"));
  const std::string c_path(path);
  // O_CLOEXEC keeps the descriptor out of programs started through exec.
  const int fd = ::open(c_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(io_error("open IPU device"));

  void* config = ::mmap(nullptr, bar::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (config == MAP_FAILED) {
    DriverError error = io_error("map configuration BAR");  // before close() can change errno
    ::close(fd);
    return tl::unexpected(std::move(error));
  }

  // From here the Device owns the descriptor and the mapping, so an early return after a failed
  // attach releases both through its destructor.
  Device device(fd, config);
  if (auto attached = device.ioctl_value(request::kAttachIpu, 0, "attach IPU"); !attached) {
    return tl::unexpected(std::move(attached.error()));
  }
  if (auto identified = device.ioctl_value(request::kSetIpuId, 0, "set IPU ID"); !identified) {
    return tl::unexpected(std::move(identified.error()));
  }
  return device;
}

Device::Device(Device&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), config_(std::exchange(other.config_, nullptr)) {}

Device& Device::operator=(Device&& other) noexcept {
  // Without this test, a self-move would release its own descriptor and mapping and then take back
  // the -1 and null it had just stored.
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    config_ = std::exchange(other.config_, nullptr);
  }
  return *this;
}

Device::~Device() { release(); }

void Device::release() noexcept {
  // The mapping goes before the node it was made from. Nothing can be done
  // about a failure while letting go of the device, so both results are ignored.
  if (config_ != nullptr) static_cast<void>(::munmap(config_, bar::kSize));
  if (fd_ >= 0) static_cast<void>(::close(fd_));
  // Clearing both fields means a later release does nothing, for example the destructor's call
  // after a move-assignment.
  config_ = nullptr;
  fd_ = -1;
}

Result<void> Device::check_offset(std::uint32_t offset) {
  // Rejects any offset that is not a multiple of bar::kRegisterBytes or that lies past
  // bar::kLastRegister, so RegisterWindow only ever touches whole registers inside the mapping.
  if (offset % bar::kRegisterBytes != 0 || offset > bar::kLastRegister) {
    char text[48];
    std::snprintf(text, sizeof text, "configuration offset 0x%x", offset);
    return tl::unexpected(DriverError::invalid(text));
  }
  return {};
}

Result<std::uint32_t> Device::read_config(std::uint32_t offset) const {
  if (auto checked = check_offset(offset); !checked) return tl::unexpected(std::move(checked.error()));
  return RegisterWindow(config_).load(offset);
}

Result<void> Device::write_config(std::uint32_t offset, std::uint32_t value) const {
  if (auto checked = check_offset(offset); !checked) return checked;
  RegisterWindow(config_).store(offset, value);
  return {};
}

Result<void> Device::ioctl_value(std::uint64_t request, std::uint64_t value, std::string_view operation) const {
  // io_error reads errno at once, before any other call can overwrite it.
  if (::ioctl(fd_, static_cast<unsigned long>(request), static_cast<unsigned long>(value)) != 0) {
    return tl::unexpected(io_error(operation));
  }
  return {};
}

Result<void> Device::ioctl_pointer(std::uint64_t request, void* address, std::string_view operation) const {
  if (::ioctl(fd_, static_cast<unsigned long>(request), address) != 0) return tl::unexpected(io_error(operation));
  return {};
}

Result<void> Device::attach_buffer(std::uint32_t index, const void* data, std::uint64_t size) const {
  // The driver's record holds 32 bits of size: a larger buffer cannot be described at all.
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return tl::unexpected(DriverError::invalid("host buffer too large"));
  }
  // A zero-sized buffer is refused before the driver is asked.
  if (size == 0) return tl::unexpected(DriverError::invalid("empty host buffer"));
  // The record lives on the stack only for this request; the driver is given the buffer's address
  // and size, not the memory itself.
  AttachBufferData record{index, static_cast<std::uint32_t>(size), reinterpret_cast<std::uintptr_t>(data)};
  return ioctl_pointer(request::kAttachBuffer, &record, "attach host buffer");
}

void Device::detach_buffer(std::uint32_t index) const {
  // Detaching is part of letting go of a buffer; a refusal leaves nothing to act on.
  static_cast<void>(::ioctl(fd_, static_cast<unsigned long>(request::kDetachBuffer), static_cast<unsigned long>(index)));
}

// Blocks every signal in the calling thread only; threads it creates afterwards inherit the mask.
Result<void> block_device_interrupt_signals() {
  sigset_t all{};
  // sigfillset reports its failure through errno, which io_error reads.
  if (::sigfillset(&all) != 0) return tl::unexpected(io_error("block device interrupt signals"));
  // pthread_sigmask reports its failure as its result and leaves errno alone.
  if (const int failure = ::pthread_sigmask(SIG_BLOCK, &all, nullptr); failure != 0) {
    return tl::unexpected(DriverError::io("block device interrupt signals", failure));
  }
  return {};
}

}  // namespace ipu_driver
