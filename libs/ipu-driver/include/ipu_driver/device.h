// One opened IPU: the kernel driver's device node and its mapped configuration
// BAR. Gives checked 32-bit register access, sends driver requests under one
// error rule, registers host buffers, and runs the device-level control
// sequences (ICU reset, mailbox, HSP marks, autoloader wait, configuration replay).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ipu_driver/driver-requests.h"
#include "ipu_driver/error.h"

namespace ipu_driver {

// Every wait polls its register this often, with no back-off.
constexpr std::chrono::microseconds kPollPeriod{100};
// The timeouts the loader waits with.
constexpr std::chrono::seconds kMarkTimeout{10};
constexpr std::chrono::seconds kAutoloaderTimeout{2};

class Device {
 public:
  // Opens the node at `path`, maps the BAR and attaches to the IPU. On any
  // failure whatever was acquired is released (mapping first, then node).
  [[nodiscard]] static Result<Device> open(std::string_view path);

  Device(Device&& other) noexcept;
  Device& operator=(Device&& other) noexcept;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  // Unmaps the BAR, then closes the node; both results are ignored.
  ~Device();

  // Register access. Register contents are device state, so none of these
  // changes the Device itself.
  [[nodiscard]] Result<std::uint32_t> read_config(std::uint32_t offset) const;
  [[nodiscard]] Result<void> write_config(std::uint32_t offset, std::uint32_t value) const;
  // Accepts offsets that are multiples of 4 up to the BAR's last word.
  [[nodiscard]] static Result<void> check_offset(std::uint32_t offset);

  // One driver request each; a non-zero result is the Io error of `operation`.
  [[nodiscard]] Result<void> ioctl_value(std::uint64_t request, std::uint64_t value,
                                         std::string_view operation) const;
  [[nodiscard]] Result<void> ioctl_pointer(std::uint64_t request, void* address,
                                           std::string_view operation) const;

  // Registers `size` bytes at `data` as host buffer `index`. The memory must
  // stay alive until it is detached.
  [[nodiscard]] Result<void> attach_buffer(std::uint32_t index, const void* data, std::uint64_t size) const;
  // Best effort: the driver's answer is not examined.
  void detach_buffer(std::uint32_t index) const;

  // The ICU reset, then monitoring restarted and the reset announced.
  [[nodiscard]] Result<void> initialize() const;
  // One ICU mailbox transaction; the response as the driver left it.
  [[nodiscard]] Result<MailboxMessage> mailbox(MailboxMessage request) const;
  // Writes `mark` (at most 0xFFFF) to the HSP mark register.
  [[nodiscard]] Result<void> set_mark(std::uint32_t mark) const;
  // Polls `offset` until its low 16 bits equal `expected`, for at least one read.
  [[nodiscard]] Result<void> wait_mark(std::uint32_t offset, std::uint32_t expected,
                                       std::chrono::nanoseconds timeout) const;
  // Polls the autoloader control register until its busy bit is clear.
  [[nodiscard]] Result<void> wait_autoloader(std::chrono::nanoseconds timeout) const;
  // Writes every entry of a configuration image, in order, stopping at the first failure.
  [[nodiscard]] Result<void> replay_configuration(std::span<const std::byte> image) const;

 private:
  Device(int fd, void* config) : fd_(fd), config_(config) {}
  void release() noexcept;

  int fd_ = -1;
  void* config_ = nullptr;  // the BAR mapping, bar::kSize bytes
};

// Blocks every blockable signal of the calling thread for the rest of the
// process, so an interrupt stays pending instead of cutting a load short.
[[nodiscard]] Result<void> block_device_interrupt_signals();

}  // namespace ipu_driver
