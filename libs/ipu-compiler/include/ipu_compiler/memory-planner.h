// The tile memory planner: gives every tensor slice an address in the data
// memory of each tile that holds it. A slice lives from the phase that
// produces its tensor to the last phase that reads it, and two slices on one
// tile may share addresses only when their lifetimes do not overlap.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_compiler/error.h"
#include "ipu_compiler/graph.h"
#include "ipu_compiler/schedule.h"

namespace ipu_compiler {

// Phase indexes, both inclusive. A tensor that nothing reads keeps
// `until` 0, so a lifetime may run backwards; it is compared as it is.
struct Lifetime {
  std::uint64_t from = 0;
  std::uint64_t until = 0;
};

// True exactly when b.until >= a.from and a.until >= b.from.
bool lifetimes_overlap(Lifetime a, Lifetime b);

// `value` rounded up to a multiple of `alignment` (non-zero), or nothing when
// that multiple does not fit in 32 bits.
std::optional<std::uint32_t> align_u32(std::uint32_t value, std::uint32_t alignment);

// The allocations of every tensor in tensor order, tile by tile in its
// layout's order. `layouts` holds one layout per tensor and `phases` the
// schedule's phases, whose identifiers name tensors and ops of `graph`.
[[nodiscard]] Result<std::vector<Allocation>> plan_memory(const Graph& graph,
                                                          std::span<const Layout> layouts,
                                                          std::span<const Phase> phases,
                                                          const CompilerOptions& options);

}  // namespace ipu_compiler
