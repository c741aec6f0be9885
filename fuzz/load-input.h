// How the load fuzz target reads one whole load out of a single input, and
// how the seed generator writes one. Every field is little-endian; a field
// the input has no bytes left for is 0, so every input decodes.
//   u8  shape: bit 0: 128 tiles instead of 64; bit 1: one tile more or less
//       (bit 2 set: more), so the loader's batch check meets 63, 65, 127, 129;
//       bit 3: the configuration image is cut one byte short
//   u32 final mark handed to the loader
//   u8  device knobs: bit 0 refuse, bit 1 mark acknowledgements, bit 2
//       autoloader completions, bit 3 reset word, bit 4 CCSR at opening;
//       each set bit is followed by its field, in bit order:
//         u8 the operation refused (an index into kRefusable)
//         u8 how many marks the device acknowledges
//         u8 how many autoloader starts complete
//         u32 the first word of every mailbox response
//         u32 CCSR when the device is opened
//   u16 bootloader length: (value + 1024) mod 4098 bytes, so 0 gives 1 KiB,
//       3073 gives one byte too many and 3074 an empty segment
//   u8  configuration entries, then that many (u32 offset, u32 value), fewer
//       when the input ends first; an offset with bit 31 clear is taken as
//       offset AND 0x7FFFC (a register the replay accepts), with bit 31 set
//       as its other 31 bits verbatim
//   u8  tile templates (1 + value mod 4), each:
//         u8 segments (value mod 4), each:
//           u32 address: bit 31 clear: 0x4C014 + (value AND 0xFFFF),
//               set: the other 31 bits verbatim
//           u32 memory size, u32 file size, u32 blob offset
//           u8  blob: 0 the input's tail, 1 the zero blob, others no blob
//   u8  run: tile at list position p uses template (p / (run + 1)) mod templates
//   u32 first physical tile, i8 step: position p is tile first + p * step,
//   u8  overrides (only the first 8 count), each: u8 list position, u32
//       physical tile, so two tiles can share a number
//   u32 length of the zero blob (at most 1 MiB counts)
//   the rest: the bytes of blob 0
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz-support.h"
#include "ipu_package/application.h"

namespace quarnel_fuzz {

// Driver requests and system calls the simulated device can refuse.
inline constexpr std::string_view kRefusable[] = {
    "open IPU device", "map configuration BAR", "attach IPU", "set IPU ID", "stop monitoring",
    "ICU mailbox transaction", "start monitoring", "accumulate errors", "notify reset", "set secondary IPU ID",
    "attach host buffer", "detach host buffer",
};

inline constexpr std::uint32_t kSecondaryLoader = 0x4C014;
inline constexpr std::uint32_t kVerbatim = 0x80000000;
inline constexpr std::uint32_t kReplayableOffsets = 0x7FFFC;
inline constexpr std::size_t kBootloaderLengths = 4098;
inline constexpr std::size_t kMaxOverrides = 8;
inline constexpr std::uint32_t kMaxZeroBlob = 1 << 20;

struct SegmentInput {
  std::uint32_t address = kSecondaryLoader;  // as the loader sees it
  std::uint32_t memory_size = 0;
  std::uint32_t file_size = 0;
  std::uint32_t blob_offset = 0;
  std::uint8_t blob = 0;
};

struct LoadInput {
  bool more_tiles = false;  // 128 instead of 64
  std::optional<bool> one_off = {};  // one tile more (true) or less (false)
  bool cut_configuration = false;
  std::uint32_t final_mark = 0;
  std::optional<std::uint8_t> refuse = {};
  std::optional<std::uint8_t> mark_acks = {};
  std::optional<std::uint8_t> autoloader_starts = {};
  std::optional<std::uint32_t> reset_word = {};
  std::optional<std::uint32_t> ccsr = {};
  std::uint16_t bootloader_code = 0;  // see bootloader_length()
  std::vector<std::pair<std::uint32_t, std::uint32_t>> configuration = {};  // as the replay sees them
  std::vector<std::vector<SegmentInput>> templates = {{}};
  std::uint8_t run = 0;
  std::uint32_t first_tile = 0;
  std::int8_t step = 1;
  std::vector<std::pair<std::uint8_t, std::uint32_t>> overrides = {};
  std::uint32_t zero_blob = 0;
  std::vector<std::byte> blob = {};

  std::size_t tiles() const {
    std::size_t count = more_tiles ? 128 : 64;
    if (one_off) count = *one_off ? count + 1 : count - 1;
    return count;
  }
  std::size_t bootloader_length() const { return (std::size_t{bootloader_code} + 1024) % kBootloaderLengths; }
};

namespace load_detail {

// A cursor whose takes give 0 once the input is used up.
class Fields {
 public:
  explicit Fields(std::span<const std::byte> bytes) : cursor_(bytes) {}
  std::uint8_t u8() { return cursor_.u8().value_or(0); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint32_t u32() { return cursor_.u32().value_or(0); }
  std::span<const std::byte> rest() const { return cursor_.rest(); }

 private:
  InputCursor cursor_;
};

inline std::uint32_t decode_offset(std::uint32_t raw) {
  return (raw & kVerbatim) != 0 ? raw & ~kVerbatim : raw & kReplayableOffsets;
}
inline std::uint32_t encode_offset(std::uint32_t offset) {
  return offset <= kReplayableOffsets && offset % 4 == 0 ? offset : offset | kVerbatim;
}
inline std::uint32_t decode_address(std::uint32_t raw) {
  return (raw & kVerbatim) != 0 ? raw & ~kVerbatim : kSecondaryLoader + (raw & 0xFFFF);
}
inline std::uint32_t encode_address(std::uint32_t address) {
  return address >= kSecondaryLoader && address - kSecondaryLoader <= 0xFFFF ? address - kSecondaryLoader
                                                                             : address | kVerbatim;
}

}  // namespace load_detail

inline LoadInput decode_load_input(std::span<const std::byte> bytes) {
  using load_detail::decode_address;
  using load_detail::decode_offset;
  load_detail::Fields in(bytes);
  LoadInput input;
  const std::uint8_t shape = in.u8();
  input.more_tiles = (shape & 1) != 0;
  if ((shape & 2) != 0) input.one_off = (shape & 4) != 0;
  input.cut_configuration = (shape & 8) != 0;
  input.final_mark = in.u32();
  const std::uint8_t knobs = in.u8();
  if ((knobs & 1) != 0) input.refuse = in.u8();
  if ((knobs & 2) != 0) input.mark_acks = in.u8();
  if ((knobs & 4) != 0) input.autoloader_starts = in.u8();
  if ((knobs & 8) != 0) input.reset_word = in.u32();
  if ((knobs & 16) != 0) input.ccsr = in.u32();
  input.bootloader_code = in.u16();
  for (std::uint8_t n = in.u8(), i = 0; i < n && !in.rest().empty(); ++i) {
    const std::uint32_t offset = decode_offset(in.u32());
    input.configuration.emplace_back(offset, in.u32());
  }
  input.templates.assign(1 + in.u8() % 4, {});
  for (auto& segments : input.templates) {
    for (std::uint8_t n = in.u8() % 4, i = 0; i < n; ++i) {
      SegmentInput segment;
      segment.address = decode_address(in.u32());
      segment.memory_size = in.u32();
      segment.file_size = in.u32();
      segment.blob_offset = in.u32();
      segment.blob = in.u8();
      segments.push_back(segment);
    }
  }
  input.run = in.u8();
  input.first_tile = in.u32();
  input.step = static_cast<std::int8_t>(in.u8());
  for (std::uint8_t n = std::min<std::uint8_t>(in.u8(), kMaxOverrides), i = 0; i < n; ++i) {
    const std::uint8_t position = in.u8();
    input.overrides.emplace_back(position, in.u32());
  }
  input.zero_blob = std::min(in.u32(), kMaxZeroBlob);
  input.blob.assign(in.rest().begin(), in.rest().end());
  return input;
}

inline std::vector<std::byte> encode_load_input(const LoadInput& input) {
  std::vector<std::byte> out;
  auto u8 = [&out](std::uint32_t value) { out.push_back(static_cast<std::byte>(value & 0xFF)); };
  auto u16 = [&u8](std::uint32_t value) {
    u8(value);
    u8(value >> 8);
  };
  auto u32 = [&u16](std::uint32_t value) {
    u16(value);
    u16(value >> 16);
  };
  u8((input.more_tiles ? 1 : 0) | (input.one_off ? 2 : 0) | (input.one_off.value_or(false) ? 4 : 0) |
     (input.cut_configuration ? 8 : 0));
  u32(input.final_mark);
  u8((input.refuse ? 1 : 0) | (input.mark_acks ? 2 : 0) | (input.autoloader_starts ? 4 : 0) |
     (input.reset_word ? 8 : 0) | (input.ccsr ? 16 : 0));
  if (input.refuse) u8(*input.refuse);
  if (input.mark_acks) u8(*input.mark_acks);
  if (input.autoloader_starts) u8(*input.autoloader_starts);
  if (input.reset_word) u32(*input.reset_word);
  if (input.ccsr) u32(*input.ccsr);
  u16(input.bootloader_code);
  u8(static_cast<std::uint32_t>(input.configuration.size()));
  for (const auto& [offset, value] : input.configuration) {
    u32(load_detail::encode_offset(offset));
    u32(value);
  }
  u8(static_cast<std::uint32_t>(input.templates.size() - 1));
  for (const auto& segments : input.templates) {
    u8(static_cast<std::uint32_t>(segments.size()));
    for (const SegmentInput& segment : segments) {
      u32(load_detail::encode_address(segment.address));
      u32(segment.memory_size);
      u32(segment.file_size);
      u32(segment.blob_offset);
      u8(segment.blob);
    }
  }
  u8(input.run);
  u32(input.first_tile);
  u8(static_cast<std::uint8_t>(input.step));
  u8(static_cast<std::uint32_t>(input.overrides.size()));
  for (const auto& [position, tile] : input.overrides) {
    u8(position);
    u32(tile);
  }
  u32(input.zero_blob);
  out.insert(out.end(), input.blob.begin(), input.blob.end());
  return out;
}

}  // namespace quarnel_fuzz
