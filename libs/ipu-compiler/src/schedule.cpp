/*
 * Chooses each tensor's tile placement and sharding, derives per-tile sizes and worker counts for
 * kernels, and writes every schedule type as JSON through json_text::Writer. choose_layout spreads
 * a tensor over one tile per 1024 bytes, rounded up and clamped to the tile count. local_bytes
 * then splits the byte size evenly over those tiles. Serialization nests: a schedule writes its
 * layouts, phases, allocations, tile count and per-tile peaks, and each element writes its own
 * object.
 */
#include "ipu_compiler/schedule.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <string>

namespace ipu_compiler {
namespace {

// Tensors smaller than this many elements get a single worker.
constexpr std::uint64_t kParallelElements = 96;
// Workers given to tensors of at least kParallelElements elements; smaller tensors get one.
constexpr std::uint8_t kWorkersPerTile = 6;
constexpr std::uint64_t kBytesPerLayoutTile = 1024;

// Kernel names in the order of the OpKind alternatives.
constexpr std::array<std::string_view, 8> kOperationNames = {
    "matmul", "add", "mul", "reshape", "transpose", "layer_norm", "softmax", "gelu"};
// Adding an OpKind alternative without a name here stops compilation.
static_assert(kOperationNames.size() == std::variant_size_v<OpKind>);

// Values outside the four enumerators give an empty name.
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

// Rank-2 weights split by columns and any tensor above rank 2 by heads. Other rank-2 tensors split
// by rows, and rank 0 or 1 tensors are replicated.
Sharding choose_sharding(const Tensor& tensor) {
  const std::size_t rank = tensor.shape.size();
  if (tensor.kind == TensorKind::kWeight && rank == 2) return Sharding::kColumns;
  if (rank > 2) return Sharding::kHeads;
  if (rank == 2) return Sharding::kRows;
  return Sharding::kReplicated;
}

// Ceiling division without forming value + divisor: 8192 over 1024 gives 8 and 8193 gives 9. The
// divisor must not be zero.
std::uint64_t divide_rounding_up(std::uint64_t value, std::uint64_t divisor) {
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

void write_ids(const std::vector<TensorId>& ids, json_text::Writer& writer) {
  writer.begin_array();
  for (TensorId id : ids) writer.number(id.index);
  writer.end_array();
}

template <class T>
void write_objects(const std::vector<T>& values, json_text::Writer& writer) {
  writer.begin_array();
  for (const T& value : values) value.serialize(writer);
  writer.end_array();
}

}  // namespace

// Example: a [32, 64] f32 tensor of 8192 bytes wants 8 tiles and gets tiles 0 to 7, or 0 to 3 when
// tile_count is 4. A zero-byte tensor still gets tile 0 through the lower clamp bound. Because
// count never exceeds tile_count, each tile number fits in 16 bits.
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

// Rounds up so the slices cover the whole tensor: 8192 bytes over 3 tiles gives 2731 per tile.
std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout) {
  assert(!layout.tiles.empty());
  return divide_rounding_up(tensor.byte_size(), layout.tiles.size());
}

// Example: 2048 elements give 6 workers, while a [4, 4] tensor of 16 elements gives 1.
std::uint8_t worker_count(const Tensor& tensor) {
  return tensor.elements() >= kParallelElements ? kWorkersPerTile : 1;
}

// The table is indexed by the active alternative, which is why its order must follow OpKind.
std::string_view operation_name(const OpKind& kind) { return kOperationNames[kind.index()]; }

void Layout::serialize(json_text::Writer& writer) const {
  writer.begin_object();
  writer.key("tensor");
  writer.number(tensor.index);
  writer.key("tiles");
  writer.numbers(tiles);
  writer.key("sharding");
  writer.string(sharding_name(sharding));
  writer.key("alignment");
  writer.number(alignment);
  writer.end_object();
}

void Transfer::serialize(json_text::Writer& writer) const {
  writer.begin_object();
  writer.key("source_tile");
  writer.number(source_tile);
  writer.key("destination_tile");
  writer.number(destination_tile);
  writer.key("tensor");
  writer.number(tensor.index);
  writer.key("bytes");
  writer.number(bytes);
  writer.end_object();
}

void SpecializationKey::serialize(json_text::Writer& writer) const {
  writer.begin_object();
  writer.key("operation");
  writer.string(operation);
  writer.key("shape");
  writer.numbers(shape);
  writer.key("worker_count");
  writer.number(worker_count);
  writer.key("role");
  writer.string(role);
  writer.key("alignment");
  writer.number(alignment);
  writer.end_object();
}

void KernelCommand::serialize(json_text::Writer& writer) const {
  writer.begin_object();
  writer.key("tile");
  writer.number(tile);
  writer.key("output");
  writer.number(output.index);
  writer.key("inputs");
  write_ids(inputs, writer);
  writer.key("specialization");
  specialization.serialize(writer);
  writer.end_object();
}

// A phase becomes an object with one key, Exchange or Compute, around an inner object; the two
// end_object calls close the inner and then the outer object. Any phase that is not an exchange is
// read as a compute phase.
void serialize(const Phase& phase, json_text::Writer& writer) {
  writer.begin_object();
  if (const auto* exchange = std::get_if<ExchangePhase>(&phase)) {
    writer.key("Exchange");
    writer.begin_object();
    writer.key("transfers");
    write_objects(exchange->transfers, writer);
  } else {
    const auto& compute = std::get<ComputePhase>(phase);
    writer.key("Compute");
    writer.begin_object();
    writer.key("op");
    writer.number(compute.op.index);
    writer.key("commands");
    write_objects(compute.commands, writer);
  }
  writer.end_object();
  writer.end_object();
}

void Allocation::serialize(json_text::Writer& writer) const {
  writer.begin_object();
  writer.key("tensor");
  writer.number(tensor.index);
  writer.key("tile");
  writer.number(tile);
  writer.key("address");
  writer.number(address);
  writer.key("size");
  writer.number(size);
  writer.key("live_from");
  writer.number(live_from);
  writer.key("live_until");
  writer.number(live_until);
  writer.end_object();
}

void Schedule::serialize(json_text::Writer& writer) const {
  writer.begin_object();
  writer.key("layouts");
  write_objects(layouts, writer);
  writer.key("phases");
  writer.begin_array();
  for (const Phase& phase : phases) ipu_compiler::serialize(phase, writer);
  writer.end_array();
  writer.key("allocations");
  write_objects(allocations, writer);
  writer.key("tile_count");
  writer.number(tile_count);
  writer.key("peak_sram");
  writer.begin_object();
  // JSON keys are strings, so tile numbers are written as decimal text; the map yields tiles in
  // ascending order.
  for (const auto& [tile, bytes] : peak_sram) {
    writer.key(std::to_string(tile));
    writer.number(bytes);
  }
  writer.end_object();
  writer.end_object();
}

}  // namespace ipu_compiler
