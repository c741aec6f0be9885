/*
 * Builds the dataflow graph of one encoder block: an S x H input and six weight tensors are
 * declared first, then build_block appends the attention and feed-forward operations in a fixed
 * order, and the last sum is marked as the graph's only output. The graph hands out identifiers by
 * position, so this order fixes every tensor and op index. The number of heads is only checked
 * against H here; none of the operations built takes it.
 */
#include "ipu_compiler/encoder-graph.h"

namespace ipu_compiler {
namespace {

// Appends the block's operations; the first builder failure is returned.
Result<TensorId> build_block(Graph& g, TensorId input, TensorId wq, TensorId wk, TensorId wv,
                             TensorId wo, TensorId w1, TensorId w2) {
  Result<TensorId> norm1 = g.layer_norm("norm1", input, kEncoderEpsilon);
  if (!norm1) return norm1;
  Result<TensorId> q = g.matmul("q", *norm1, wq);
  if (!q) return q;
  Result<TensorId> k = g.matmul("k", *norm1, wk);
  if (!k) return k;
  Result<TensorId> v = g.matmul("v", *norm1, wv);
  if (!v) return v;
  // Turns k from S x H into H x S, so that q times it gives the S x S score matrix.
  Result<TensorId> k_transpose = g.transpose("k_transpose", *k, {1, 0});
  if (!k_transpose) return k_transpose;
  Result<TensorId> scores = g.matmul("attention_scores", *q, *k_transpose);
  if (!scores) return scores;
  // Axis 1 normalises each score row, one row per query position.
  Result<TensorId> softmax = g.softmax("attention_softmax", *scores, 1);
  if (!softmax) return softmax;
  Result<TensorId> context = g.matmul("attention_context", *softmax, *v);
  if (!context) return context;
  Result<TensorId> projection = g.matmul("attention_projection", *context, wo);
  if (!projection) return projection;
  // The skip connection adds the block's input, not norm1; the last operation adds this sum again
  // to the feed-forward output.
  Result<TensorId> residual = g.add("attention_residual", input, *projection);
  if (!residual) return residual;
  Result<TensorId> norm2 = g.layer_norm("norm2", *residual, kEncoderEpsilon);
  if (!norm2) return norm2;
  Result<TensorId> up = g.matmul("ffn_up", *norm2, w1);
  if (!up) return up;
  Result<TensorId> activated = g.gelu("ffn_gelu", *up);
  if (!activated) return activated;
  Result<TensorId> down = g.matmul("ffn_down", *activated, w2);
  if (!down) return down;
  return g.add("ffn_residual", *residual, *down);
}

}  // namespace

Result<Graph> encoder_graph(EncoderConfig config) {
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  if (h == 0 || s == 0 || config.heads == 0 || h % config.heads != 0) {
    return tl::unexpected(CompileError::graph("invalid encoder dimensions"));
  }
  Graph g;
  TensorId input = g.input("input", {s, h});
  TensorId wq = g.weight("wq", {h, h});
  TensorId wk = g.weight("wk", {h, h});
  TensorId wv = g.weight("wv", {h, h});
  TensorId wo = g.weight("wo", {h, h});
  TensorId w1 = g.weight("w1", {h, f});
  TensorId w2 = g.weight("w2", {f, h});
  Result<TensorId> output = build_block(g, input, wq, wk, wv, wo, w1, w2);
  if (!output) return tl::unexpected(std::move(output.error()));
  g.mark_output(*output);
  return g;
}

}  // namespace ipu_compiler
