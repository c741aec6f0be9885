// Runs code in a forked child under an address-space limit (RLIMIT_AS), so a
// test can show that an operation's peak memory stays bounded: going over the
// limit makes an allocation fail, in the child only, the same way every time.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>

namespace qtest {

// AddressSanitizer reserves terabytes of address space for its shadow memory,
// so no useful limit can be set under it: tests that need one skip there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSpaceLimitUnsupported = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSpaceLimitUnsupported = true;
#else
inline constexpr bool kAddressSpaceLimitUnsupported = false;
#endif
#else
inline constexpr bool kAddressSpaceLimitUnsupported = false;
#endif

enum class LimitedOutcome {
  kTrue,         // the body returned true
  kFalse,        // the body returned false
  kOutOfMemory,  // std::bad_alloc escaped the body
  kCrashed,      // the child ended by a signal or with another status
};
std::ostream& operator<<(std::ostream& out, LimitedOutcome outcome);

// Forks; the child limits its address space to `bytes` (the whole process,
// what it inherited included), runs `body` and leaves at once without running
// the parent's exit handlers.
LimitedOutcome run_with_address_space_limit(std::size_t bytes, const std::function<bool()>& body);

}  // namespace qtest
