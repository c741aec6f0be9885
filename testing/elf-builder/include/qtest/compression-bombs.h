// Compressed streams that inflate to far more than they take, written out by
// hand from the formats' definitions so that a test builds a gigabyte's worth
// in microseconds instead of compressing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qtest {

// One Zstandard frame of `size` zero bytes: RLE blocks of 128 KiB, 4 bytes each.
std::vector<std::byte> zstd_zeros(std::uint64_t size);

// The number of zero bytes zlib_zeros(matches) inflates to.
constexpr std::uint64_t zlib_zeros_size(std::uint64_t matches) { return 1 + 258 * matches; }
// A zlib stream of zlib_zeros_size(matches) zero bytes, 13 bits per 258 of them.
std::vector<std::byte> zlib_zeros(std::uint64_t matches);

}  // namespace qtest
