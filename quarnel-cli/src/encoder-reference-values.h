// What encoder-reference feeds the host reference and what it prints of the
// result: the deterministic input and the one summary line with its
// fixed-point float form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quarnel {

// Element i is (float((i * 13) mod 257) - 128) / 128: multiples of 1/128
// from -1 to 1, repeating every 257 elements.
std::vector<float> encoder_reference_input(std::uint64_t count);

// The value in fixed-point notation with nine decimals, rounded to nearest
// (ties to even) from the float's exact value, "-" on every negative value
// including negative zero; "NaN", "inf" and "-inf" otherwise.
std::string format_fixed9(float value);

// "elements={} checksum={} min={} max={}" and a line feed: the checksum sums
// from -0.0 in index order in single precision; min and max skip NaN values
// and keep the earlier of equal values.
std::string encoder_reference_summary(std::span<const float> values);

}  // namespace quarnel
