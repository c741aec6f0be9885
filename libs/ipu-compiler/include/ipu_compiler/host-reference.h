// Bit-exact host evaluation of one encoder block, computed directly on
// row-major lists rather than from the block's graph, with multi-head
// attention and scaled scores. Every operation is one single-precision
// operation rounded to nearest (ties to even), in a fixed order, never fused;
// exp and tanh are the C library's expf and tanhf.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipu_compiler/encoder-graph.h"
#include "ipu_compiler/encoder-weights.h"
#include "ipu_compiler/error.h"

namespace ipu_compiler {

// Each row normalised to zero mean and unit variance, without gain or bias;
// the mean and variance sums start from -0.0.
std::vector<float> layer_norm(std::span<const float> input, std::uint64_t rows,
                              std::uint64_t columns, float epsilon);

// Softmax of each row in place, after subtracting the row's maximum (which
// no NaN value replaces).
void softmax_rows(std::span<float> values, std::uint64_t rows, std::uint64_t columns);

// left (rows x inner) times right (inner x columns), each element summed
// over inner from +0.0 in ascending order.
std::vector<float> matmul(std::span<const float> left, std::span<const float> right,
                          std::uint64_t rows, std::uint64_t inner, std::uint64_t columns);

// GELU in its tanh form.
float gelu(float value);

// The block's output for an S x H input: S x H values. Fails when the input
// does not hold S x H values. With `hidden` 0 the result is empty at once;
// otherwise it also fails when `heads` is 0 or the S x S and S x F
// intermediates cannot be counted in 64 bits, or when a weight matrix is
// shorter than the dimensions need.
[[nodiscard]] Result<std::vector<float>> encoder_reference(EncoderConfig config,
                                                           std::span<const float> input,
                                                           const EncoderWeights& weights);

}  // namespace ipu_compiler
