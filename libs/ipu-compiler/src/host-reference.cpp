/*
 * encoder_reference checks the dimensions and weight sizes, then runs layer norm, the query, key
 * and value products, per-head attention, the output projection and residual, a second layer norm,
 * the GELU feed-forward and the final residual, each stage producing a fresh row-major list. The
 * public helpers are both its stages and standalone functions; attention reuses softmax_rows on
 * one row of scores at a time. Each arithmetic step is its own statement, so rounding happens in
 * source order.
 */
#include "ipu_compiler/host-reference.h"

#include <math.h>

#include <bit>
#include <cassert>
#include <cmath>
#include <limits>
#include <optional>

namespace ipu_compiler {
namespace {

// 0.044715 and sqrt(2 / pi) as stored single-precision constants.
constexpr float kGeluCubic = std::bit_cast<float>(std::uint32_t{0x3D372713});
constexpr float kGeluScale = std::bit_cast<float>(std::uint32_t{0x3F4C422A});

// rows * columns, or nothing when the product does not fit 64 bits.
std::optional<std::uint64_t> element_count(std::uint64_t rows, std::uint64_t columns) {
  std::uint64_t count = 0;
  // __builtin_mul_overflow, a GCC and Clang builtin, stores the wrapped product and returns true
  // when it overflowed.
  if (__builtin_mul_overflow(rows, columns, &count)) return std::nullopt;
  return count;
}

bool holds_matrix(const std::vector<float>& values, std::uint64_t rows, std::uint64_t columns) {
  std::optional<std::uint64_t> count = element_count(rows, columns);
  return count && values.size() >= *count;
}

bool weights_fit(const EncoderConfig& config, const EncoderWeights& weights) {
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  return holds_matrix(weights.wq, h, h) && holds_matrix(weights.wk, h, h) &&
         holds_matrix(weights.wv, h, h) && holds_matrix(weights.wo, h, h) &&
         holds_matrix(weights.w1, h, f) && holds_matrix(weights.w2, f, h);
}

// Scaled dot-product attention of each head over its own column range; the
// columns beyond heads * head_size stay +0.0. One row of scores is held at a
// time: a row's softmax and its context need no other row, so the memory is
// S values rather than S x S.
std::vector<float> attention(const EncoderConfig& config, std::span<const float> q,
                             std::span<const float> k, std::span<const float> v) {
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  // With H 10 and 4 heads, head_size is 2 and the heads cover columns 0 to 7, leaving columns 8
  // and 9 at zero.
  const std::uint64_t head_size = h / config.heads;
  // Scores are divided by sqrt(head_size), for example by 8 for a head size of 64.
  const float scale = std::sqrt(static_cast<float>(head_size));
  std::vector<float> context(s * h, 0.0f);
  std::vector<float> scores(s);
  for (std::uint64_t head = 0; head < config.heads; ++head) {
    const std::uint64_t offset = head * head_size;
    for (std::uint64_t row = 0; row < s; ++row) {
      for (std::uint64_t column = 0; column < s; ++column) {
        float sum = 0.0f;
        for (std::uint64_t i = 0; i < head_size; ++i) {
          // k is read row by row, which gives q times k transposed without building the transpose.
          sum = sum + q[row * h + offset + i] * k[column * h + offset + i];
        }
        scores[column] = sum / scale;
      }
      // All S entries were just rewritten, so reusing the buffer across rows and heads carries
      // nothing over.
      softmax_rows(scores, 1, s);
      for (std::uint64_t i = 0; i < head_size; ++i) {
        float sum = 0.0f;
        for (std::uint64_t column = 0; column < s; ++column) {
          sum = sum + scores[column] * v[column * h + offset + i];
        }
        context[row * h + offset + i] = sum;
      }
    }
  }
  return context;
}

std::vector<float> add_elementwise(std::span<const float> a, std::span<const float> b) {
  assert(a.size() == b.size());
  std::vector<float> sum(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) sum[i] = a[i] + b[i];
  return sum;
}

}  // namespace

std::vector<float> layer_norm(std::span<const float> input, std::uint64_t rows,
                              std::uint64_t columns, float epsilon) {
  assert(input.size() >= rows * columns);
  const float count = static_cast<float>(columns);
  std::vector<float> result(input.size(), 0.0f);
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::span<const float> x = input.subspan(r * columns, columns);
    // Starting from -0.0 keeps a row of -0.0 values summing to -0.0, where a +0.0 start would give
    // +0.0.
    float total = -0.0f;
    for (float value : x) total = total + value;
    const float mean = total / count;
    float squares = -0.0f;
    for (float value : x) {
      const float d = value - mean;
      squares = squares + d * d;
    }
    const float variance = squares / count;
    // When the variance is 0, as for a row of zeros, epsilon alone sets the scale and keeps the
    // square root above 0.
    const float scale = 1.0f / std::sqrt(variance + epsilon);
    for (std::uint64_t j = 0; j < columns; ++j) result[r * columns + j] = (x[j] - mean) * scale;
  }
  return result;
}

void softmax_rows(std::span<float> values, std::uint64_t rows, std::uint64_t columns) {
  assert(values.size() >= rows * columns);
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::span<float> row = values.subspan(r * columns, columns);
    // Starting at minus infinity with a strict greater-than means a NaN entry compares false and
    // never becomes the maximum.
    float maximum = -std::numeric_limits<float>::infinity();
    for (float value : row) {
      if (value > maximum) maximum = value;
    }
    float total = 0.0f;
    for (float& value : row) {
      // Subtracting the maximum makes the largest exponent expf(0) = 1, keeping expf from
      // overflowing; row [1, 2] gives about 0.3679 and 1, total 1.3679, then about 0.2689 and
      // 0.7311.
      value = ::expf(value - maximum);
      total = total + value;
    }
    for (float& value : row) value = value / total;
  }
}

std::vector<float> matmul(std::span<const float> left, std::span<const float> right,
                          std::uint64_t rows, std::uint64_t inner, std::uint64_t columns) {
  assert(left.size() >= rows * inner && right.size() >= inner * columns);
  std::vector<float> result(rows * columns, 0.0f);
  for (std::uint64_t row = 0; row < rows; ++row) {
    for (std::uint64_t column = 0; column < columns; ++column) {
      // Each sum starts from +0.0, so an inner size of 0 leaves every element +0.0.
      float sum = 0.0f;
      for (std::uint64_t k = 0; k < inner; ++k) {
        sum = sum + left[row * inner + k] * right[k * columns + column];
      }
      result[row * columns + column] = sum;
    }
  }
  return result;
}

float gelu(float value) {
  const float half = 0.5f * value;
  // x cubed is formed as x * (x * x) in that order; for large x tanh nears 1 and the result nears
  // x, while gelu(0) is 0.
  const float cube = value * (value * value);
  const float inner = value + kGeluCubic * cube;
  const float t = ::tanhf(kGeluScale * inner);
  return half * (1.0f + t);
}

Result<std::vector<float>> encoder_reference(EncoderConfig config, std::span<const float> input,
                                             const EncoderWeights& weights) {
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  // An S x H count that overflows 64 bits gives nothing, which never equals a size, so it fails
  // too; S 2 and H 3 need exactly 6 values.
  if (element_count(s, h) != std::optional<std::uint64_t>(input.size())) {
    return tl::unexpected(CompileError::graph("encoder input size mismatch"));
  }
  // Without width every list the block makes is empty, whatever the sequence
  // length: nothing is computed, so an input that hides the sequence from its
  // size costs no S x S attention steps and no S x F values.
  if (h == 0) return std::vector<float>{};
  // The heads split the width.
  if (config.heads == 0 || !element_count(s, s) || !element_count(s, f)) {
    // Unlike encoder_graph, H need not be a multiple of heads here.
    return tl::unexpected(CompileError::graph("invalid encoder dimensions"));
  }
  // Every weight matrix is read in full.
  if (!weights_fit(config, weights)) {
    return tl::unexpected(CompileError::graph("encoder weight size mismatch"));
  }
  const std::vector<float> norm1 = layer_norm(input, s, h, kEncoderEpsilon);
  const std::vector<float> q = matmul(norm1, weights.wq, s, h, h);
  const std::vector<float> k = matmul(norm1, weights.wk, s, h, h);
  const std::vector<float> v = matmul(norm1, weights.wv, s, h, h);
  const std::vector<float> context = attention(config, q, k, v);
  const std::vector<float> projected = matmul(context, weights.wo, s, h, h);
  // The residual adds the original input, not norm1; the final result adds this sum to the
  // feed-forward output.
  const std::vector<float> residual1 = add_elementwise(input, projected);
  const std::vector<float> norm2 = layer_norm(residual1, s, h, kEncoderEpsilon);
  std::vector<float> hidden = matmul(norm2, weights.w1, s, h, f);
  for (float& value : hidden) value = gelu(value);
  const std::vector<float> down = matmul(hidden, weights.w2, s, f, h);
  return add_elementwise(residual1, down);
}

}  // namespace ipu_compiler
