// Turns a validated dataflow graph into a tile schedule: layouts, an exchange
// phase before each operation whose inputs lie differently from its output,
// one compute phase per operation with a kernel command per output tile, the
// memory plan and each tile's peak memory. A pure function of its inputs.
#pragma once

#include <span>

#include "ipu_compiler/error.h"
#include "ipu_compiler/graph.h"
#include "ipu_compiler/schedule.h"

namespace ipu_compiler {

[[nodiscard]] Result<Schedule> compile(const Graph& graph, const CompilerOptions& options);

// The transfers of one exchange phase: each moves bytes between two
// different tiles, and no two send the same tensor to the same tile.
[[nodiscard]] Result<void> validate_transfers(std::span<const Transfer> transfers);

}  // namespace ipu_compiler
