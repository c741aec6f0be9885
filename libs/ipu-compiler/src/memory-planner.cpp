#include "ipu_compiler/memory-planner.h"

#include <cassert>
#include <limits>
#include <map>

namespace ipu_compiler {
namespace {

constexpr std::uint64_t kAddressMax = std::numeric_limits<std::uint32_t>::max();

CompileError address_overflow() { return CompileError::memory("address overflow"); }

// The lifetime of every tensor, indexed by tensor position: produced by the
// compute phase naming it as output (inputs and weights at phase 0), consumed
// by the last phase reading it, graph outputs until one past the last phase.
std::vector<Lifetime> tensor_lifetimes(const Graph& graph, std::span<const Phase> phases) {
  std::vector<Lifetime> lifetimes(graph.tensors.size());
  auto consume = [&](TensorId tensor, std::uint64_t phase) {
    assert(tensor.index < lifetimes.size());
    Lifetime& lifetime = lifetimes[tensor.index];
    lifetime.until = std::max(lifetime.until, phase);
  };
  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    if (const auto* exchange = std::get_if<ExchangePhase>(&phases[p])) {
      for (const Transfer& transfer : exchange->transfers) consume(transfer.tensor, p);
      continue;
    }
    const OpId id = std::get<ComputePhase>(phases[p]).op;
    assert(id.index < graph.ops.size());
    const Op& op = graph.ops[id.index];
    assert(op.output.index < lifetimes.size());
    lifetimes[op.output.index].from = p;
    for (TensorId input : op.inputs) consume(input, p);
  }
  for (TensorId output : graph.outputs) {
    // The builder never marks a foreign identifier; one written into
    // `outputs` by hand names no slice, so there is nothing to keep alive.
    if (output.index < lifetimes.size()) lifetimes[output.index].until = phases.size();
  }
  return lifetimes;
}

bool ranges_overlap(std::uint64_t start, std::uint64_t end, const Allocation& other) {
  return start < std::uint64_t{other.address} + other.size && other.address < end;
}

// The address of one slice on a tile: start at data_base and move past the
// first conflicting allocation, in placement order, until none conflicts.
Result<std::uint32_t> find_address(const std::vector<Allocation>& placed, Lifetime lifetime,
                                   std::uint32_t size, std::uint32_t alignment,
                                   const CompilerOptions& options) {
  std::uint64_t address = options.data_base;
  while (true) {
    std::uint64_t end = address + size;
    if (end > kAddressMax) return tl::unexpected(address_overflow());
    const Allocation* conflict = nullptr;
    for (const Allocation& other : placed) {
      if (lifetimes_overlap(lifetime, {other.live_from, other.live_until}) &&
          ranges_overlap(address, end, other)) {
        conflict = &other;
        break;
      }
    }
    if (conflict == nullptr) return static_cast<std::uint32_t>(address);
    std::uint64_t past = std::uint64_t{conflict->address} + conflict->size;
    if (past > kAddressMax) return tl::unexpected(address_overflow());
    std::optional<std::uint32_t> next = align_u32(static_cast<std::uint32_t>(past), alignment);
    if (!next) return tl::unexpected(address_overflow());
    address = *next;
  }
}

}  // namespace

bool lifetimes_overlap(Lifetime a, Lifetime b) { return b.until >= a.from && a.until >= b.from; }

std::optional<std::uint32_t> align_u32(std::uint32_t value, std::uint32_t alignment) {
  assert(alignment != 0);
  std::uint64_t rounded = (std::uint64_t{value} + alignment - 1) / alignment * alignment;
  if (rounded > kAddressMax) return std::nullopt;
  return static_cast<std::uint32_t>(rounded);
}

Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                            std::span<const Phase> phases,
                                            const CompilerOptions& options) {
  assert(layouts.size() == graph.tensors.size());
  const std::vector<Lifetime> lifetimes = tensor_lifetimes(graph, phases);
  std::map<std::uint16_t, std::vector<Allocation>> placed;
  std::vector<Allocation> result;
  for (const Tensor& tensor : graph.tensors) {
    const Layout& layout = layouts[tensor.id.index];
    const Lifetime lifetime = lifetimes[tensor.id.index];
    // A slice beyond 32 bits is refused rather than cut to its low bits,
    // which would reserve less memory than the slice needs.
    const std::uint64_t slice_bytes = local_bytes(tensor, layout);
    if (slice_bytes > kAddressMax) return tl::unexpected(address_overflow());
    std::optional<std::uint32_t> size =
        align_u32(static_cast<std::uint32_t>(slice_bytes), layout.alignment);
    if (!size) return tl::unexpected(address_overflow());
    for (std::uint16_t tile : layout.tiles) {
      std::vector<Allocation>& on_tile = placed[tile];
      Result<std::uint32_t> address =
          find_address(on_tile, lifetime, *size, layout.alignment, options);
      if (!address) return tl::unexpected(std::move(address.error()));
      if (std::uint64_t{*address} + *size > options.data_limit) {
        return tl::unexpected(CompileError::memory(
            "tile " + std::to_string(tile) + " exceeds data limit allocating " + tensor.name));
      }
      Allocation allocation{tensor.id, tile, *address, *size, lifetime.from, lifetime.until};
      on_tile.push_back(allocation);
      result.push_back(allocation);
    }
  }
  return result;
}

}  // namespace ipu_compiler
