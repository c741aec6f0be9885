// What the compiler makes of a graph: a layout per tensor, the phases in
// which tiles exchange slices or run kernels, the per-tile memory plan and
// each tile's peak data memory; the small rules shared by the compiler and
// the memory planner; and the JSON form of every schedule type.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipu_compiler/graph.h"
#include "json_text/writer.h"

namespace ipu_compiler {

struct CompilerOptions {
  std::uint16_t tile_count = 64;       // tiles 0 to tile_count - 1 may hold tensors
  std::uint32_t data_base = 0x52000;   // first data-memory address given to tensors on each tile
  std::uint32_t data_limit = 0xE0000;  // no allocation may end beyond this address
};

// Declaration order is part of the interface.
enum class Sharding { kReplicated, kRows, kColumns, kHeads };

struct Layout {
  TensorId tensor;
  std::vector<std::uint16_t> tiles;  // a run of tiles starting at 0; never empty
  Sharding sharding = Sharding::kReplicated;
  std::uint32_t alignment = 0;  // bytes, for every slice in tile memory

  void serialize(json_text::Writer& writer) const;
};

// One copy of a tensor slice from one tile to another.
struct Transfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;

  void serialize(json_text::Writer& writer) const;
};

// The variant of a kernel that one command needs.
struct SpecializationKey {
  std::string operation;             // kernel name of the operation kind
  std::vector<std::uint64_t> shape;  // of the operation's output
  std::uint8_t worker_count = 1;
  std::string role;  // "tail" on the output layout's last tile, "body" elsewhere
  std::uint32_t alignment = 0;

  void serialize(json_text::Writer& writer) const;
};

// One kernel run on one tile.
struct KernelCommand {
  std::uint16_t tile = 0;
  TensorId output;
  std::vector<TensorId> inputs;
  SpecializationKey specialization;

  void serialize(json_text::Writer& writer) const;
};

struct ExchangePhase {
  std::vector<Transfer> transfers;  // never empty
};

struct ComputePhase {
  OpId op;
  std::vector<KernelCommand> commands;  // one per tile of the output's layout
};

// One step of a schedule; its position in `Schedule::phases` is its phase index.
using Phase = std::variant<ExchangePhase, ComputePhase>;

// {"Exchange": {...}} or {"Compute": {...}}.
void serialize(const Phase& phase, json_text::Writer& writer);

// One tensor slice in one tile's data memory, live over phases
// live_from..live_until inclusive.
struct Allocation {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;  // bytes, a multiple of the layout's alignment
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;

  void serialize(json_text::Writer& writer) const;
};

struct Schedule {
  std::vector<Layout> layouts;          // layouts[i] belongs to tensor i
  std::vector<Phase> phases;            // in execution order
  std::vector<Allocation> allocations;  // tensor by tensor, tile by tile
  std::uint16_t tile_count = 0;
  std::map<std::uint16_t, std::uint32_t> peak_sram;  // tile -> bytes above data_base

  void serialize(json_text::Writer& writer) const;
};

// Byte alignment of every slice the compiler lays out.
inline constexpr std::uint32_t kSliceAlignment = 16;

// Spreads the tensor over tiles 0 to n - 1, one tile per started KiB,
// clamped into 1 to `tile_count` (which must be at least 1).
Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);

// Bytes one tile holds of the tensor: its byte size over the layout's tiles,
// rounded up. The last tile is not given less.
std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout);

// Worker threads of the kernels that produce the tensor: 6, or 1 for small tensors.
std::uint8_t worker_count(const Tensor& tensor);

// The kernel name of an operation kind; its attributes play no part.
std::string_view operation_name(const OpKind& kind);

}  // namespace ipu_compiler
