// What the kernel driver and the device promise their users, restated for
// the simulator on its own so it checks the driver library instead of echoing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qtest::sim {

constexpr std::size_t kBarBytes = 0x80000;

constexpr std::uint32_t kCcsr = 0x2000;
constexpr std::uint32_t kAutoloaderControl = 0x2068;
constexpr std::uint32_t kAutoloaderSetup = 0x206C;
constexpr std::uint32_t kAutoloaderData = 0x2070;
constexpr std::uint32_t kAutoloaderBusy = 0x100;
constexpr std::uint32_t kHspPage = 0x3000;
constexpr std::uint32_t kHspMark = 0x302C;
constexpr std::uint32_t kMarkBits = 0xFFFF;
constexpr std::uint32_t kRaisedMark = 1;  // what a device that shows busy again leaves in the mark register

// The exchange blocks' control registers: two groups of eight, 0x400 apart.
constexpr std::uint32_t kExchangeBlocks = 16;
constexpr std::uint32_t kExchangeBlockGroups[] = {0x5404, 0x1B804};
constexpr std::uint32_t kExchangeBlockStride = 0x400;

constexpr std::uint32_t exchange_block_register(std::uint32_t block) {
  return kExchangeBlockGroups[block / 8] + kExchangeBlockStride * (block % 8);
}

// The register pages whose every host access the device follows: CCSR and
// the autoloader (reads included, for the pauses in the bootloader stream),
// the HSP registers, and the exchange blocks.
constexpr std::uint32_t kAllAccessPages[] = {0x2000};
constexpr std::uint32_t kWritePages[] = {0x3000, 0x5000, 0x6000, 0x7000, 0x1B000, 0x1C000, 0x1D000};

// The host transport: a batch table of 64 entries (u32 offset of the first
// frame, u32 frame count), zeros up to 0x1000, the frames back to back,
// zeros to the end. Filled with 0xFF it is the execute sentinel.
constexpr std::uint32_t kTransportIndex = 0;
constexpr std::size_t kBatchSlots = 64;
constexpr std::size_t kTableEntryBytes = 8;
constexpr std::size_t kFirstFrame = 0x1000;

// A tile frame: u32 index, u32 physical tile, u32 flags, u32 0, 992 image
// bytes, 16 bytes of 0xFF.
constexpr std::size_t kFrameBytes = 1024;
constexpr std::size_t kFrameHeaderBytes = 16;
constexpr std::size_t kFramePayloadBytes = 992;
constexpr std::size_t kFrameTrailerBytes = 16;
constexpr std::uint32_t kLastFrameFlag = 0x08000000;

// How a request's one argument is to be read.
enum class Argument {
  kValue,        // the integer itself
  kSecondaryId,  // address of a 32-bit ID
  kMailbox,      // address of {u64 sent, u64 received}, each the address of five 32-bit words
  kAttachBuffer, // address of {u32 index, u32 size, u64 address}
};

struct Request {
  unsigned long number;
  std::string_view operation;
  Argument argument;
};

inline constexpr Request kRequests[] = {
    {0xC008ED0A, "attach IPU", Argument::kValue},
    {0xC008ED0E, "set IPU ID", Argument::kValue},
    {0xED22, "stop monitoring", Argument::kValue},
    {0xED23, "start monitoring", Argument::kValue},
    {0xED24, "accumulate errors", Argument::kValue},
    {0x4004ED2D, "notify reset", Argument::kValue},
    {0x4008ED2F, "set secondary IPU ID", Argument::kSecondaryId},
    {0xC008ED1F, "ICU mailbox transaction", Argument::kMailbox},
    {0xC008ED0B, "attach host buffer", Argument::kAttachBuffer},
    {0xC008ED0C, "detach host buffer", Argument::kValue},
};

// The two system calls that can be refused like requests.
inline constexpr std::string_view kOpenOperation = "open IPU device";
inline constexpr std::string_view kMapOperation = "map configuration BAR";

constexpr std::size_t kMailboxWords = 5;

}  // namespace qtest::sim
