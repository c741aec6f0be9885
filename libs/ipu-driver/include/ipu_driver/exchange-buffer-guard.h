// Parking the exchange blocks while tile images stream in. The guard parks all
// sixteen exchange blocks and clears the CCSR bits that would disturb
// streaming; the loader then brings the first eight back, and at the end the
// guard restores every block and CCSR, once explicitly and once on release.
#pragma once

#include <array>
#include <cstdint>

#include "ipu_driver/device.h"
#include "ipu_driver/exchange-block-registers.h"

namespace ipu_driver {

namespace xb {

// The control register offset of exchange block `instance` (0 to 15).
std::uint32_t address(std::uint64_t instance);

// The control word for `request_id`: bit 1 set, and the request id's low six
// bits repeated in bits 3-8, 9-14, 15-20 and 21-26.
std::uint32_t control(std::uint32_t request_id);

// The control word that parks a block: control(63).
inline constexpr std::uint32_t kParked = 0x07FFFFFA;

}  // namespace xb

class ExchangeBufferGuard {
 public:
  // Saves CCSR, parks every block in order and clears the streaming bits of
  // CCSR. A failed access ends it; blocks parked so far stay parked.
  [[nodiscard]] static Result<ExchangeBufferGuard> create(const Device& device);

  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard& operator=(ExchangeBufferGuard&&) = delete;
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  // Runs restore_all and ignores its result.
  ~ExchangeBufferGuard();

  // Blocks 0 to 7 back to their operational words, in block order.
  [[nodiscard]] Result<void> restore_primary() const;
  // All sixteen blocks back to their operational words, then CCSR as saved.
  [[nodiscard]] Result<void> restore_all() const;

  std::uint32_t saved_ccsr() const { return saved_ccsr_; }
  const std::array<std::uint32_t, exchange_block::kCount>& operational() const { return operational_; }

 private:
  ExchangeBufferGuard(const Device& device, std::uint32_t saved_ccsr);
  [[nodiscard]] Result<void> restore_blocks(std::uint32_t count) const;

  const Device* device_;  // null once moved from
  std::array<std::uint32_t, exchange_block::kCount> operational_{};
  std::uint32_t saved_ccsr_;
};

}  // namespace ipu_driver
