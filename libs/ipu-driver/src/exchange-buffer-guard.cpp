#include "ipu_driver/exchange-buffer-guard.h"

#include <cassert>
#include <utility>

#include "ipu_driver/ccsr-registers.h"

namespace ipu_driver {
namespace xb {
namespace {

constexpr std::uint32_t kControlBase = 0x2;
constexpr std::uint32_t kRequestIdMask = 0x3F;
// Where the four copies of the request id go.
constexpr unsigned kRequestIdShifts[] = {3, 9, 15, 21};

}  // namespace

std::uint32_t address(std::uint64_t instance) {
  assert(instance < exchange_block::kCount);
  const auto block = static_cast<std::uint32_t>(instance);
  if (block < exchange_block::kPerGroup) return exchange_block::kLowGroupBase + exchange_block::kStride * block;
  return exchange_block::kHighGroupBase + exchange_block::kStride * (block - exchange_block::kPerGroup);
}

std::uint32_t control(std::uint32_t request_id) {
  std::uint32_t word = kControlBase;
  for (unsigned shift : kRequestIdShifts) word |= (request_id & kRequestIdMask) << shift;
  return word;
}

}  // namespace xb

namespace {

// A block's operational request id: 0 for the low group, 1 for the high one.
constexpr unsigned kGroupShift = 3;

}  // namespace

ExchangeBufferGuard::ExchangeBufferGuard(const Device& device, std::uint32_t saved_ccsr)
    : device_(&device), saved_ccsr_(saved_ccsr) {
  for (std::uint32_t block = 0; block < exchange_block::kCount; ++block) {
    operational_[block] = xb::control(block >> kGroupShift);
  }
}

ExchangeBufferGuard::ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      operational_(other.operational_),
      saved_ccsr_(other.saved_ccsr_) {}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  // Releasing the guard is a last attempt to leave the device usable; a
  // failure here has nobody left to report to.
  if (device_ != nullptr) static_cast<void>(restore_all());
}

Result<ExchangeBufferGuard> ExchangeBufferGuard::create(const Device& device) {
  auto ccsr = device.read_config(ccsr::kOffset);
  if (!ccsr) return tl::unexpected(std::move(ccsr.error()));
  ExchangeBufferGuard guard(device, *ccsr);
  for (std::uint32_t block = 0; block < exchange_block::kCount; ++block) {
    if (auto parked = device.write_config(xb::address(block), xb::kParked); !parked) {
      guard.device_ = nullptr;  // what was parked stays parked
      return tl::unexpected(std::move(parked.error()));
    }
  }
  if (auto cleared = device.write_config(ccsr::kOffset, *ccsr & ~ccsr::kStreamingBits); !cleared) {
    guard.device_ = nullptr;
    return tl::unexpected(std::move(cleared.error()));
  }
  // Read back so the write has reached the device before streaming starts.
  if (auto read_back = device.read_config(ccsr::kOffset); !read_back) {
    guard.device_ = nullptr;
    return tl::unexpected(std::move(read_back.error()));
  }
  return guard;
}

Result<void> ExchangeBufferGuard::restore_blocks(std::uint32_t count) const {
  assert(device_ != nullptr);
  for (std::uint32_t block = 0; block < count; ++block) {
    if (auto written = device_->write_config(xb::address(block), operational_[block]); !written) return written;
  }
  return {};
}

Result<void> ExchangeBufferGuard::restore_primary() const { return restore_blocks(exchange_block::kPerGroup); }

Result<void> ExchangeBufferGuard::restore_all() const {
  if (auto restored = restore_blocks(exchange_block::kCount); !restored) return restored;
  if (auto written = device_->write_config(ccsr::kOffset, saved_ccsr_); !written) return written;
  // Read back so the restore has reached the device before anything follows.
  auto read_back = device_->read_config(ccsr::kOffset);
  if (!read_back) return tl::unexpected(std::move(read_back.error()));
  return {};
}

}  // namespace ipu_driver
