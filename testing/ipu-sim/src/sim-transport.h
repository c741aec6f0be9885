// The simulated device's side of the tile handover: at each mark it reads
// the host transport, checks every byte of the layout it was promised (the
// batch table, each tile's frames, the zero gaps) and rebuilds the memory of
// every tile it was given. What does not follow the layout becomes a fault in
// the report rather than a crash of the test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qtest {

struct Handover {
  enum class Kind { kBatch, kExecuteSentinel, kUnreadable };
  Kind kind = Kind::kUnreadable;
  std::size_t batch = 0;              // kBatch: counted from 0
  std::vector<std::uint32_t> tiles;   // kBatch: the physical tile of each slot
};

class TileReceiver {
 public:
  // `transport` may end early: every byte the transport has beyond it is 0.
  Handover take(std::span<const std::byte> transport);

  // By physical tile in decimal: {"batch", "slot", "frames", "sha256"}, the
  // digest taken over every frame's 992 image bytes in frame order.
  nlohmann::ordered_json tiles_report() const;
  const std::vector<std::string>& faults() const { return faults_; }

 private:
  struct Tile {
    std::size_t batch;
    std::size_t slot;
    std::size_t frames;
    std::string sha256;
  };

  bool take_slot(std::span<const std::byte> transport, std::size_t batch, std::size_t slot, std::size_t& cursor,
                 Handover& handover);
  bool fault(std::string text);

  std::size_t batches_ = 0;
  std::map<std::uint32_t, Tile> tiles_;
  std::vector<std::string> faults_;
};

}  // namespace qtest
