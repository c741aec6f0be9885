// What the kernel driver and the device promise their users, restated for
// the simulator on its own so it checks the driver library instead of echoing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qtest::sim {

constexpr std::size_t kBarBytes = 0x80000;

constexpr std::uint32_t kAutoloaderControl = 0x2068;
constexpr std::uint32_t kAutoloaderSetup = 0x206C;
constexpr std::uint32_t kAutoloaderBusy = 0x100;
constexpr std::uint32_t kHspMark = 0x302C;
constexpr std::uint32_t kMarkBits = 0xFFFF;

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
