/*
 * Builds the six weight matrices of an encoder block from a fixed arithmetic pattern, so one
 * config always yields the same values; the matrices differ only by salt and shape.
 */
#include "ipu_compiler/encoder-weights.h"

#include <cmath>
#include <cstdint>

namespace ipu_compiler {
namespace {

// The salts of wq, wk, wv, wo, w1 and w2, in that order.
constexpr std::uint64_t kQuerySalt = 1;
constexpr std::uint64_t kKeySalt = 2;
constexpr std::uint64_t kValueSalt = 3;
constexpr std::uint64_t kOutputSalt = 4;
constexpr std::uint64_t kUpSalt = 5;
constexpr std::uint64_t kDownSalt = 6;

std::vector<float> deterministic_matrix(std::uint64_t rows, std::uint64_t columns,
                                        std::uint64_t salt) {
  constexpr std::uint64_t kIndexFactor = 17;
  constexpr std::uint64_t kSaltFactor = 31;
  constexpr std::uint64_t kModulus = 101;
  constexpr float kCentre = -50.0f;
  constexpr float kScale = 50.0f;
  // Only the row count scales the values; the columns play no part.
  const float divisor = std::sqrt(kScale * static_cast<float>(rows));
  std::vector<float> values(rows * columns);
  for (std::uint64_t i = 0; i < values.size(); ++i) {
    // m lies in 0 to 100, so each value is between -50 and 50 over the divisor; for rows 4, salt 1
    // and i 0: m = 31 % 101 = 31, numerator -19, divisor sqrt(200) ≈ 14.142, value ≈ -1.3435.
    std::uint64_t m = (i * kIndexFactor + salt * kSaltFactor) % kModulus;
    float numerator = static_cast<float>(m) + kCentre;
    values[i] = numerator / divisor;
  }
  return values;
}

}  // namespace

EncoderWeights EncoderWeights::deterministic(EncoderConfig config) {
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  // The four attention matrices are H x H, w1 is H x F and w2 is F x H.
  return EncoderWeights{
      deterministic_matrix(h, h, kQuerySalt), deterministic_matrix(h, h, kKeySalt),
      deterministic_matrix(h, h, kValueSalt), deterministic_matrix(h, h, kOutputSalt),
      deterministic_matrix(h, f, kUpSalt),    deterministic_matrix(f, h, kDownSalt),
  };
}

}  // namespace ipu_compiler
