// The one workload the system plans onto the device: a transformer-encoder
// block (layer norm, attention, residual, layer norm, feed-forward with GELU,
// residual) built as a dataflow graph from its dimensions.
#pragma once

#include <bit>
#include <cstdint>

#include "ipu_compiler/error.h"
#include "ipu_compiler/graph.h"

namespace ipu_compiler {

// The block's dimensions; the defaults are the ones the commands use.
struct EncoderConfig {
  std::uint64_t sequence = 32;       // token rows of the input (S)
  std::uint64_t hidden = 64;         // model width (H)
  std::uint64_t heads = 4;           // attention heads; must divide `hidden`
  std::uint64_t feed_forward = 256;  // width of the feed-forward layer (F)
};

// The single-precision float nearest to 1e-5, the epsilon of both layer norms.
inline constexpr float kEncoderEpsilon = std::bit_cast<float>(std::uint32_t{0x3727C5AC});

// The block's graph: 7 input and weight tensors, then 15 operations whose
// last output is the graph's only output. The graph is not validated here.
[[nodiscard]] Result<Graph> encoder_graph(EncoderConfig config);

}  // namespace ipu_compiler
