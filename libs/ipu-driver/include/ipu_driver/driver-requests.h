// The kernel driver's request numbers and the records some of them take.
// Records are passed by address; their layout is the driver's ABI:
// little-endian, no padding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ipu_driver {

namespace request {

constexpr std::uint64_t kAttachIpu = 0xC008ED0A;
constexpr std::uint64_t kSetIpuId = 0xC008ED0E;
constexpr std::uint64_t kStopMonitoring = 0xED22;
constexpr std::uint64_t kStartMonitoring = 0xED23;
constexpr std::uint64_t kAccumulateErrors = 0xED24;
constexpr std::uint64_t kNotifyReset = 0x4004ED2D;
constexpr std::uint64_t kSetSecondaryIpuId = 0x4008ED2F;  // takes the address of a 32-bit ID
constexpr std::uint64_t kMailbox = 0xC008ED1F;            // takes the address of a MailboxArgument
constexpr std::uint64_t kAttachBuffer = 0xC008ED0B;       // takes the address of an AttachBufferData
constexpr std::uint64_t kDetachBuffer = 0xC008ED0C;       // takes the buffer index

}  // namespace request

// One message to or from the ICU mailbox.
struct MailboxMessage {
  static constexpr std::size_t kWords = 5;
  std::array<std::uint32_t, kWords> words{};

  friend bool operator==(const MailboxMessage&, const MailboxMessage&) = default;
};

// The mailbox request's record: the driver reads `sent` and fills `received`
// before the request returns. Built for one request.
struct MailboxArgument {
  std::uint64_t sent;      // address of the request MailboxMessage
  std::uint64_t received;  // address of the response MailboxMessage
};

// The host buffer registration's record. The driver receives only the address
// and size; keeping the memory alive is the caller's business.
struct AttachBufferData {
  std::uint32_t index;
  std::uint32_t size;     // bytes
  std::uint64_t address;  // of the buffer's first byte
};

static_assert(sizeof(MailboxMessage) == 20);
static_assert(sizeof(MailboxArgument) == 16 && offsetof(MailboxArgument, received) == 8);
static_assert(sizeof(AttachBufferData) == 16 && offsetof(AttachBufferData, size) == 4 &&
              offsetof(AttachBufferData, address) == 8);

}  // namespace ipu_driver
