#include "encoder-reference-values.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace quarnel {
namespace {

constexpr std::uint64_t kInputStep = 13;
constexpr std::uint64_t kInputPeriod = 257;
constexpr float kInputCentre = 128.0f;

}  // namespace

std::vector<float> encoder_reference_input(std::uint64_t count) {
  std::vector<float> input(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t k = (i * kInputStep) % kInputPeriod;
    input[i] = (static_cast<float>(k) - kInputCentre) / kInputCentre;
  }
  return input;
}

std::string format_fixed9(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The widening to double is exact, and the C library prints the exact
  // binary value rounded to nearest, ties to even, keeping the sign of -0.0.
  // The widest float needs 39 integer digits, so 64 bytes always suffice.
  char text[64];
  int length = std::snprintf(text, sizeof text, "%.9f", static_cast<double>(value));
  return std::string(text, static_cast<std::size_t>(length));
}

std::string encoder_reference_summary(std::span<const float> values) {
  float checksum = -0.0f;
  float minimum = std::numeric_limits<float>::infinity();
  float maximum = -std::numeric_limits<float>::infinity();
  for (float value : values) {
    checksum = checksum + value;
    // Comparisons with NaN are false, so a NaN never replaces either bound.
    if (value < minimum) minimum = value;
    if (value > maximum) maximum = value;
  }
  return "elements=" + std::to_string(values.size()) + " checksum=" + format_fixed9(checksum) +
         " min=" + format_fixed9(minimum) + " max=" + format_fixed9(maximum) + "\n";
}

}  // namespace quarnel
