// The six weight matrices of the encoder block, filled from a fixed integer
// formula so that host and device runs can be compared without any file or
// randomness.
#pragma once

#include <vector>

#include "ipu_compiler/encoder-graph.h"

namespace ipu_compiler {

// Row-major single-precision matrices; element (r, c) is at r * columns + c.
struct EncoderWeights {
  std::vector<float> wq;  // H x H, query projection
  std::vector<float> wk;  // H x H, key projection
  std::vector<float> wv;  // H x H, value projection
  std::vector<float> wo;  // H x H, output projection
  std::vector<float> w1;  // H x F, feed-forward up projection
  std::vector<float> w2;  // F x H, feed-forward down projection

  // Element i of a matrix with R rows and salt s is
  // (float((i * 17 + s * 31) mod 101) - 50) / sqrt(50 * float(R)),
  // every step one round-to-nearest single-precision operation.
  static EncoderWeights deterministic(EncoderConfig config);
};

}  // namespace ipu_compiler
