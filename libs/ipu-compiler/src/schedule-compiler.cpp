/*
 * Turns a validated graph into a schedule. compile checks the graph and options, gives every
 * tensor a layout in tensor order, then walks the ops in graph order. For each op it emits an
 * exchange phase for inputs placed unlike the op's output, followed by a compute phase with one
 * command per output tile. The memory plan is made from the finished layouts and phases, so those
 * steps must come first, and per-tile peaks are read from the allocations last. Any failing step
 * returns its error and no partial schedule.
 */
#include "ipu_compiler/schedule-compiler.h"

#include <set>
#include <utility>

#include "ipu_compiler/memory-planner.h"

namespace ipu_compiler {
namespace {

// The last command of a compute phase gets the tail role and every earlier one the body role:
// three output tiles give body, body, tail, and a single tile gets only tail.
constexpr std::string_view kBodyRole = "body";
constexpr std::string_view kTailRole = "tail";

// Alignment is left out of the comparison, so layouts that differ only in alignment need no
// exchange.
bool same_placement(const Layout& a, const Layout& b) {
  return a.tiles == b.tiles && a.sharding == b.sharding;
}

// Sends each input slice that a tile of the output does not hold already;
// the source of output position i is the input's tile at i modulo its tile count.
std::vector<Transfer> exchange_transfers(const Graph& graph, const Op& op,
                                         const std::vector<Layout>& layouts) {
  std::vector<Transfer> transfers;
  const Layout& out = layouts[op.output.index];
  for (TensorId input : op.inputs) {
    const Layout& in = layouts[input.index];
    // An input placed like the output needs no transfer at all.
    if (same_placement(in, out)) continue;
    // Sizes are 32-bit in the schedule; the memory plan refuses any slice
    // that does not fit, so no schedule carries a cut value.
    const auto bytes = static_cast<std::uint32_t>(local_bytes(graph.tensors[input.index], in));
    // Example: output tiles {0, 1, 2, 3} and input tiles {0, 1} give sources 0, 1, 0, 1, so only
    // tiles 2 and 3 receive; each transfer carries the input's whole local slice size.
    for (std::size_t i = 0; i < out.tiles.size(); ++i) {
      std::uint16_t source = in.tiles[i % in.tiles.size()];
      std::uint16_t destination = out.tiles[i];
      if (source != destination) transfers.push_back({source, destination, input, bytes});
    }
  }
  return transfers;
}

ComputePhase compute_phase(const Graph& graph, const Op& op, const Layout& out) {
  const Tensor& output = graph.tensors[op.output.index];
  ComputePhase phase{op.id, {}};
  phase.commands.reserve(out.tiles.size());
  for (std::size_t i = 0; i < out.tiles.size(); ++i) {
    bool last = i + 1 == out.tiles.size();
    SpecializationKey key{std::string(operation_name(op.kind)), output.shape, worker_count(output),
                          std::string(last ? kTailRole : kBodyRole), out.alignment};
    phase.commands.push_back(KernelCommand{out.tiles[i], op.output, op.inputs, std::move(key)});
  }
  return phase;
}

// Ops are visited in graph order and each exchange is pushed before its compute phase, so data is
// moved before the kernels that read it. The first rejected exchange ends the build with its
// error.
Result<std::vector<Phase>> build_phases(const Graph& graph, const std::vector<Layout>& layouts) {
  std::vector<Phase> phases;
  for (const Op& op : graph.ops) {
    std::vector<Transfer> transfers = exchange_transfers(graph, op, layouts);
    if (!transfers.empty()) {
      if (Result<void> checked = validate_transfers(transfers); !checked) {
        return tl::unexpected(std::move(checked.error()));
      }
      phases.push_back(ExchangePhase{std::move(transfers)});
    }
    phases.push_back(compute_phase(graph, op, layouts[op.output.index]));
  }
  return phases;
}

// Per tile, the highest allocation end above data_base.
std::map<std::uint16_t, std::uint32_t> peak_memory(const std::vector<Allocation>& allocations,
                                                   std::uint32_t data_base) {
  std::map<std::uint16_t, std::uint32_t> peaks;
  for (const Allocation& allocation : allocations) {
    std::uint32_t used = allocation.address + allocation.size - data_base;
    auto [entry, inserted] = peaks.try_emplace(allocation.tile, used);
    // Example: two allocations on one tile ending 100 and 320 bytes above data_base give a peak of
    // 320, in either order.
    if (!inserted) entry->second = std::max(entry->second, used);
  }
  return peaks;
}

}  // namespace

Result<Schedule> compile(const Graph& graph, const CompilerOptions& options) {
  if (Result<void> valid = graph.validate(); !valid) {
    return tl::unexpected(std::move(valid.error()));
  }
  if (options.tile_count == 0 || options.data_base >= options.data_limit) {
    return tl::unexpected(CompileError::graph("invalid compiler options"));
  }
  Schedule schedule;
  schedule.tile_count = options.tile_count;
  schedule.layouts.reserve(graph.tensors.size());
  // Layouts are pushed in tensor order, so layouts[i] belongs to tensor i; exchange_transfers and
  // compute_phase index them by tensor on that basis.
  for (const Tensor& tensor : graph.tensors) {
    schedule.layouts.push_back(choose_layout(tensor, options.tile_count));
  }
  Result<std::vector<Phase>> phases = build_phases(graph, schedule.layouts);
  if (!phases) return tl::unexpected(std::move(phases.error()));
  schedule.phases = std::move(*phases);
  Result<std::vector<Allocation>> allocations =
      plan_memory(graph, schedule.layouts, schedule.phases, options);
  if (!allocations) return tl::unexpected(std::move(allocations.error()));
  schedule.allocations = std::move(*allocations);
  schedule.peak_sram = peak_memory(schedule.allocations, options.data_base);
  return schedule;
}

// Rejects a transfer to its own tile, one of zero bytes, and a second transfer of the same tensor
// to the same destination tile. The set holds each (destination, tensor) pair seen so far, and the
// first broken rule is reported.
Result<void> validate_transfers(std::span<const Transfer> transfers) {
  std::set<std::pair<std::uint16_t, TensorId>> targets;
  for (const Transfer& transfer : transfers) {
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      return tl::unexpected(CompileError::graph("invalid exchange transfer"));
    }
    if (!targets.emplace(transfer.destination_tile, transfer.tensor).second) {
      return tl::unexpected(
          CompileError::graph("multiple sends target one tensor region in an epoch"));
    }
  }
  return {};
}

}  // namespace ipu_compiler
