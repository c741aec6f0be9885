#include "ipu_compiler/schedule.h"

#include <algorithm>
#include <array>
#include <cassert>

namespace ipu_compiler {
namespace {

using nlohmann::ordered_json;

// Tensors smaller than this many elements get a single worker.
constexpr std::uint64_t kParallelElements = 96;
constexpr std::uint8_t kWorkersPerTile = 6;
constexpr std::uint64_t kBytesPerLayoutTile = 1024;

// Kernel names in the order of the OpKind alternatives.
constexpr std::array<std::string_view, 8> kOperationNames = {
    "matmul", "add", "mul", "reshape", "transpose", "layer_norm", "softmax", "gelu"};
static_assert(kOperationNames.size() == std::variant_size_v<OpKind>);

std::string_view sharding_name(Sharding sharding) {
  switch (sharding) {
    case Sharding::kReplicated:
      return "Replicated";
    case Sharding::kRows:
      return "Rows";
    case Sharding::kColumns:
      return "Columns";
    case Sharding::kHeads:
      return "Heads";
  }
  return {};
}

Sharding choose_sharding(const Tensor& tensor) {
  const std::size_t rank = tensor.shape.size();
  if (tensor.kind == TensorKind::kWeight && rank == 2) return Sharding::kColumns;
  if (rank > 2) return Sharding::kHeads;
  if (rank == 2) return Sharding::kRows;
  return Sharding::kReplicated;
}

std::uint64_t divide_rounding_up(std::uint64_t value, std::uint64_t divisor) {
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

ordered_json id_list(const std::vector<TensorId>& ids) {
  ordered_json list = ordered_json::array();
  for (TensorId id : ids) list.push_back(id.index);
  return list;
}

template <class T>
ordered_json object_list(const std::vector<T>& values) {
  ordered_json list = ordered_json::array();
  for (const T& value : values) list.push_back(value.to_json());
  return list;
}

}  // namespace

Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
  assert(tile_count >= 1);
  std::uint64_t wanted = divide_rounding_up(tensor.byte_size(), kBytesPerLayoutTile);
  std::uint64_t count = std::clamp<std::uint64_t>(wanted, 1, tile_count);
  Layout layout{tensor.id, {}, choose_sharding(tensor), kSliceAlignment};
  layout.tiles.reserve(count);
  for (std::uint64_t tile = 0; tile < count; ++tile) {
    layout.tiles.push_back(static_cast<std::uint16_t>(tile));
  }
  return layout;
}

std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout) {
  assert(!layout.tiles.empty());
  return divide_rounding_up(tensor.byte_size(), layout.tiles.size());
}

std::uint8_t worker_count(const Tensor& tensor) {
  return tensor.elements() >= kParallelElements ? kWorkersPerTile : 1;
}

std::string_view operation_name(const OpKind& kind) { return kOperationNames[kind.index()]; }

ordered_json Layout::to_json() const {
  return ordered_json{{"tensor", tensor.index},
                      {"tiles", tiles},
                      {"sharding", sharding_name(sharding)},
                      {"alignment", alignment}};
}

ordered_json Transfer::to_json() const {
  return ordered_json{{"source_tile", source_tile},
                      {"destination_tile", destination_tile},
                      {"tensor", tensor.index},
                      {"bytes", bytes}};
}

ordered_json SpecializationKey::to_json() const {
  return ordered_json{{"operation", operation},
                      {"shape", shape},
                      {"worker_count", worker_count},
                      {"role", role},
                      {"alignment", alignment}};
}

ordered_json KernelCommand::to_json() const {
  return ordered_json{{"tile", tile},
                      {"output", output.index},
                      {"inputs", id_list(inputs)},
                      {"specialization", specialization.to_json()}};
}

ordered_json to_json(const Phase& phase) {
  if (const auto* exchange = std::get_if<ExchangePhase>(&phase)) {
    return ordered_json{{"Exchange", {{"transfers", object_list(exchange->transfers)}}}};
  }
  const auto& compute = std::get<ComputePhase>(phase);
  return ordered_json{
      {"Compute", {{"op", compute.op.index}, {"commands", object_list(compute.commands)}}}};
}

ordered_json Allocation::to_json() const {
  return ordered_json{{"tensor", tensor.index}, {"tile", tile},
                      {"address", address},     {"size", size},
                      {"live_from", live_from}, {"live_until", live_until}};
}

ordered_json Schedule::to_json() const {
  ordered_json phase_list = ordered_json::array();
  for (const Phase& phase : phases) phase_list.push_back(ipu_compiler::to_json(phase));
  ordered_json peaks = ordered_json::object();
  for (const auto& [tile, bytes] : peak_sram) peaks[std::to_string(tile)] = bytes;
  return ordered_json{{"layouts", object_list(layouts)},
                      {"phases", std::move(phase_list)},
                      {"allocations", object_list(allocations)},
                      {"tile_count", tile_count},
                      {"peak_sram", std::move(peaks)}};
}

}  // namespace ipu_compiler
