// What the fuzz targets share: the fuzzer's input as bytes, a cursor that
// takes fields off the front of it, and a check that stops the run when a
// property the target relies on does not hold (in every build, unlike assert).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Marks a target's own helper as uninstrumented for coverage: its branches
// are not what the fuzzer explores, and on a hot path their hooks would cost
// more than the code under test. Coverage is instrumented after inlining, so
// a helper inlined into an instrumented caller must not be inlined. Only
// clang instruments for coverage.
#if defined(__clang__)
#define QUARNEL_FUZZ_UNCOVERED [[clang::no_sanitize("coverage")]]
#else
#define QUARNEL_FUZZ_UNCOVERED
#endif

namespace quarnel_fuzz {

// The most a target has the code under test build for one input (a link
// image, a section's inflated contents). An input may legitimately ask for
// more, but granting it only measures the machine's memory.
inline constexpr std::uint64_t kLargestBuild = std::uint64_t{64} << 20;

inline std::span<const std::byte> input_bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const std::byte*>(data), size};
}

// Aborts, which libFuzzer reports as a crash with the input that caused it.
inline void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property violated: %s\n", property);
  std::abort();
}

// Reads every byte of `bytes`, so the sanitizer sees any span that points
// outside what it may read.
QUARNEL_FUZZ_UNCOVERED [[gnu::noinline]] inline std::uint8_t touch(std::span<const std::byte> bytes) {
  std::uint8_t sum = 0;
  for (std::byte b : bytes) sum = static_cast<std::uint8_t>(sum + std::to_integer<std::uint8_t>(b));
  return sum;
}

// Whether `inner` lies wholly inside `outer` (compared as addresses: the two
// may point into unrelated objects).
inline bool within(std::span<const std::byte> inner, std::span<const std::byte> outer) {
  if (inner.empty()) return true;
  const auto first = reinterpret_cast<std::uintptr_t>(inner.data());
  const auto begin = reinterpret_cast<std::uintptr_t>(outer.data());
  return first >= begin && inner.size() <= outer.size() && first - begin <= outer.size() - inner.size();
}

// Takes fields off the front of an input; every take fails once the input is used up.
class InputCursor {
 public:
  explicit InputCursor(std::span<const std::byte> bytes) : rest_(bytes) {}

  std::optional<std::uint8_t> u8() {
    if (rest_.empty()) return std::nullopt;
    const auto value = std::to_integer<std::uint8_t>(rest_[0]);
    rest_ = rest_.subspan(1);
    return value;
  }
  std::optional<std::uint32_t> u32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      auto byte = u8();
      if (!byte) return std::nullopt;
      value |= std::uint32_t{*byte} << (8 * i);
    }
    return value;
  }
  // Text up to a zero byte, which is consumed; fails without one.
  std::optional<std::string> text() {
    for (std::size_t i = 0; i < rest_.size(); ++i) {
      if (rest_[i] != std::byte{0}) continue;
      std::string value(reinterpret_cast<const char*>(rest_.data()), i);
      rest_ = rest_.subspan(i + 1);
      return value;
    }
    return std::nullopt;
  }
  std::span<const std::byte> rest() const { return rest_; }

 private:
  std::span<const std::byte> rest_;
};

}  // namespace quarnel_fuzz
