/*
 * Checks a host transport buffer against the batch layout and rebuilds each tile's memory. take
 * treats an all-0xFF buffer as the execute sentinel. Otherwise it numbers the batch, checks the
 * zero gap after the table, and lets take_slot walk the slots in order, advancing one shared
 * cursor through the frames. Any mismatch stops the batch, appends a message to faults_ and leaves
 * the handover kUnreadable. Tiles that earlier slots of that failed batch already added stay in
 * tiles_.
 */
#include "sim-transport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hex-digest.h"
#include "sim-protocol.h"

namespace qtest {
namespace {

// The table holds one entry per slot; the bytes from its end up to kFirstFrame must all be zero.
constexpr std::size_t kTableBytes = sim::kBatchSlots * sim::kTableEntryBytes;

// Reads four bytes little-endian, so 01 02 00 00 gives 0x201. The span's operator[] is unchecked:
// the caller must keep offset + 4 within bytes.
std::uint32_t le32(std::span<const std::byte> bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::to_integer<std::uint32_t>(bytes[offset + i]) << (8 * i);
  return value;
}

// Whether every byte of `bytes` is `fill`, compared a block at a time.
bool all_bytes(std::span<const std::byte> bytes, std::byte fill) {
  // Static pages are compared with memcmp for the two common fills. zeros is zero-initialised as a
  // static, and ones is filled once through the initialiser of ready. An empty span yields true.
  static constexpr std::size_t kBlock = 1 << 16;
  static std::byte zeros[kBlock];
  static std::byte ones[kBlock];
  static const bool ready = (std::fill(std::begin(ones), std::end(ones), std::byte{0xFF}), true);
  static_cast<void>(ready);
  const std::byte* pattern = fill == std::byte{0} ? zeros : fill == std::byte{0xFF} ? ones : nullptr;
  if (pattern == nullptr) return std::all_of(bytes.begin(), bytes.end(), [fill](std::byte b) { return b == fill; });
  for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
    // The last block may be short: 100000 bytes compare as 65536 and then 34464.
    const std::size_t length = std::min(kBlock, bytes.size() - at);
    if (std::memcmp(bytes.data() + at, pattern, length) != 0) return false;
  }
  return true;
}

// snprintf truncates to 159 characters, so a long message is cut rather than overflowing.
std::string format(const char* pattern, auto... values) {
  char text[160];
  std::snprintf(text, sizeof text, pattern, values...);
  return text;
}

}  // namespace

// Returns false so a caller can record the fault and fail in one return statement.
bool TileReceiver::fault(std::string text) {
  faults_.push_back(std::move(text));
  return false;
}

Handover TileReceiver::take(std::span<const std::byte> transport) {
  Handover handover;
  // This is tested before batches_ is incremented, so the sentinel takes no batch number. An empty
  // transport also counts as the sentinel.
  if (all_bytes(transport, std::byte{0xFF})) {
    handover.kind = Handover::Kind::kExecuteSentinel;
    return handover;
  }
  // The number is taken even when the batch later fails, so later batches keep their position in
  // the sequence.
  const std::size_t batch = batches_++;
  if (transport.size() < sim::kFirstFrame) {
    fault(format("batch %zu: transport of %zu bytes cannot hold a batch", batch, transport.size()));
    return handover;
  }
  if (!all_bytes(transport.subspan(kTableBytes, sim::kFirstFrame - kTableBytes), std::byte{0})) {
    fault(format("batch %zu: bytes between the batch table and the first frame are not 0", batch));
    return handover;
  }
  // Each slot's frames must start exactly where the previous slot's frames ended.
  std::size_t cursor = sim::kFirstFrame;
  for (std::size_t slot = 0; slot < sim::kBatchSlots; ++slot) {
    if (!take_slot(transport, batch, slot, cursor, handover)) return handover;
  }
  // cursor never passes the end here, because take_slot only accepts frame counts that fit the
  // remaining bytes.
  if (!all_bytes(transport.subspan(cursor), std::byte{0})) {
    fault(format("batch %zu: bytes after the last frame are not 0", batch));
    return handover;
  }
  handover.kind = Handover::Kind::kBatch;
  handover.batch = batch;
  return handover;
}

bool TileReceiver::take_slot(std::span<const std::byte> transport, std::size_t batch, std::size_t slot,
                             std::size_t& cursor, Handover& handover) {
  const std::uint32_t offset = le32(transport, slot * sim::kTableEntryBytes);
  const std::uint32_t frames = le32(transport, slot * sim::kTableEntryBytes + 4);
  // The bound divides the remaining bytes instead of multiplying frames, so a huge frame count
  // cannot overflow the check.
  if (offset != cursor || frames == 0 || frames > (transport.size() - cursor) / sim::kFrameBytes) {
    return fault(format("batch %zu slot %zu: table entry (0x%x, %u) does not follow on at 0x%zx", batch, slot, offset,
                        frames, cursor));
  }
  // The tile number comes from frame 0's header, and every later frame must repeat it.
  const std::uint32_t tile = le32(transport, offset + 4);
  std::vector<std::byte> memory;
  memory.reserve(frames * sim::kFramePayloadBytes);
  for (std::uint32_t k = 0; k < frames; ++k) {
    const auto frame = transport.subspan(offset + k * sim::kFrameBytes, sim::kFrameBytes);
    // Only the last frame carries kLastFrameFlag: with frames = 3, k = 0 and 1 expect 0 and k = 2
    // expects the flag.
    const std::uint32_t flags = k + 1 == frames ? sim::kLastFrameFlag : 0;
    const auto trailer = frame.subspan(sim::kFrameBytes - sim::kFrameTrailerBytes);
    if (le32(frame, 0) != k || le32(frame, 4) != tile || le32(frame, 8) != flags || le32(frame, 12) != 0 ||
        !all_bytes(trailer, std::byte{0xFF})) {
      return fault(format("batch %zu slot %zu frame %u: header (%u, %u, 0x%x, %u) or trailer is wrong", batch, slot,
                          k, le32(frame, 0), le32(frame, 4), le32(frame, 8), le32(frame, 12)));
    }
    const auto payload = frame.subspan(sim::kFrameHeaderBytes, sim::kFramePayloadBytes);
    memory.insert(memory.end(), payload.begin(), payload.end());
  }
  // A tile seen in any earlier slot or batch fails this batch, and the duplicate's frames are not
  // recorded.
  if (tiles_.count(tile) != 0) return fault(format("batch %zu slot %zu: tile %u received twice", batch, slot, tile));
  tiles_[tile] = Tile{batch, slot, frames, sha256_hex(memory)};
  handover.tiles.push_back(tile);
  // The widening to size_t comes before the multiply.
  cursor += std::size_t{frames} * sim::kFrameBytes;
  return true;
}

// std::map iterates in numeric tile order and ordered_json keeps insertion order, so key "10"
// follows "9".
nlohmann::ordered_json TileReceiver::tiles_report() const {
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  for (const auto& [tile, received] : tiles_) {
    report[std::to_string(tile)] = {
        {"batch", received.batch}, {"slot", received.slot}, {"frames", received.frames}, {"sha256", received.sha256}};
  }
  return report;
}

}  // namespace qtest
