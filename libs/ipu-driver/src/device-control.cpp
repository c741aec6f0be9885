// The device-level control sequences of Device, built from register accesses
// and driver requests.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "ipu_driver/autoloader-registers.h"
#include "ipu_driver/device.h"
#include "ipu_driver/hsp-registers.h"
#include "ipu_driver/little-endian.h"

namespace ipu_driver {
namespace {

// The ICU reset request's first word; the other four words are 0.
constexpr std::uint32_t kIcuResetWord = 0x4078020E;
// Only the upper half of the response's first word identifies the answer.
constexpr std::uint32_t kResponseIdBits = 0xFFFF0000;

// Configuration image: an 8-byte magic, a 32-bit entry count, then entries
// of a 32-bit register offset and a 32-bit value.
constexpr char kConfigurationMagic[8] = {'I', 'P', 'U', 'C', 'F', 'G', '1', '\0'};
constexpr std::uint64_t kConfigurationHeaderBytes = 12;
constexpr std::uint64_t kConfigurationCountOffset = 8;
constexpr std::uint64_t kConfigurationEntryBytes = 8;

using Clock = std::chrono::steady_clock;

// Polls the register at `offset` every kPollPeriod until `done` accepts its
// value or the deadline has passed; reads at least once. Returns the last
// value read when the wait timed out, nothing when it succeeded.
template <class Done>
Result<std::optional<std::uint32_t>> poll_register(const Device& device, std::uint32_t offset,
                                                   std::chrono::nanoseconds timeout, Done done) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    auto value = device.read_config(offset);
    if (!value) return tl::unexpected(std::move(value.error()));
    if (done(*value)) return std::nullopt;
    if (Clock::now() >= deadline) return *value;
    std::this_thread::sleep_for(kPollPeriod);
  }
}

Result<void> send(const Device& device, std::uint64_t request, std::string_view operation) {
  return device.ioctl_value(request, 0, operation);
}

}  // namespace

Result<void> Device::initialize() const {
  if (auto r = send(*this, request::kStopMonitoring, "stop monitoring"); !r) return r;
  MailboxMessage reset;
  reset.words[0] = kIcuResetWord;
  auto response = mailbox(reset);
  if (!response) return tl::unexpected(std::move(response.error()));
  if ((response->words[0] & kResponseIdBits) != (reset.words[0] & kResponseIdBits)) {
    return tl::unexpected(DriverError::invalid("unexpected ICU reset response"));
  }
  if (auto r = send(*this, request::kStartMonitoring, "start monitoring"); !r) return r;
  if (auto r = send(*this, request::kAccumulateErrors, "accumulate errors"); !r) return r;
  if (auto r = send(*this, request::kNotifyReset, "notify reset"); !r) return r;
  std::uint32_t secondary_id = 0;
  return ioctl_pointer(request::kSetSecondaryIpuId, &secondary_id, "set secondary IPU ID");
}

Result<MailboxMessage> Device::mailbox(MailboxMessage request) const {
  MailboxMessage response;
  MailboxArgument argument{reinterpret_cast<std::uintptr_t>(&request), reinterpret_cast<std::uintptr_t>(&response)};
  if (auto r = ioctl_pointer(request::kMailbox, &argument, "ICU mailbox transaction"); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return response;
}

Result<void> Device::set_mark(std::uint32_t mark) const {
  if (mark > hsp::kMarkMax) return tl::unexpected(DriverError::invalid("HSP mark out of range"));
  return write_config(hsp::kMark, mark);
}

Result<void> Device::wait_mark(std::uint32_t offset, std::uint32_t expected, std::chrono::nanoseconds timeout) const {
  auto outcome =
      poll_register(*this, offset, timeout, [expected](std::uint32_t value) { return (value & hsp::kMarkBits) == expected; });
  if (!outcome) return tl::unexpected(std::move(outcome.error()));
  if (!outcome->has_value()) return {};
  char text[96];
  std::snprintf(text, sizeof text, "HSP register 0x%x: expected %u, observed %u", offset, expected,
                **outcome & hsp::kMarkBits);
  return tl::unexpected(DriverError::timeout(text));
}

Result<void> Device::wait_autoloader(std::chrono::nanoseconds timeout) const {
  auto outcome = poll_register(*this, autoloader::kControl, timeout,
                               [](std::uint32_t value) { return (value & autoloader::kBusy) == 0; });
  if (!outcome) return tl::unexpected(std::move(outcome.error()));
  if (outcome->has_value()) return tl::unexpected(DriverError::timeout("hardware autoloader"));
  return {};
}

Result<void> Device::replay_configuration(std::span<const std::byte> image) const {
  if (image.size() < kConfigurationHeaderBytes ||
      std::memcmp(image.data(), kConfigurationMagic, sizeof kConfigurationMagic) != 0) {
    return tl::unexpected(DriverError::invalid("bad configuration image"));
  }
  auto count = read_u32(image, kConfigurationCountOffset);
  if (!count) return tl::unexpected(std::move(count.error()));
  // 64-bit arithmetic: the largest count cannot overflow it.
  if (image.size() != kConfigurationHeaderBytes + kConfigurationEntryBytes * std::uint64_t{*count}) {
    return tl::unexpected(DriverError::invalid("bad configuration image size"));
  }
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::uint64_t entry = kConfigurationHeaderBytes + kConfigurationEntryBytes * i;
    auto offset = read_u32(image, entry);
    if (!offset) return tl::unexpected(std::move(offset.error()));
    auto value = read_u32(image, entry + 4);
    if (!value) return tl::unexpected(std::move(value.error()));
    if (auto written = write_config(*offset, *value); !written) return written;
  }
  return {};
}

}  // namespace ipu_driver
