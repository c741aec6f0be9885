// A clock skip that lets a test reach a long device timeout at once: while
// the simulated device withholds an answer it was told to withhold, every
// reading of the monotonic clock made in the process comes out a second
// later than the one before, so the host's deadline passes within a few
// polls. Readings never go backwards, also after the stall ends.
#pragma once

#include <cstdint>

namespace qtest::sim_clock {

void set_stalled(bool stalled);

// What to add to a monotonic reading taken now, in nanoseconds.
std::int64_t monotonic_skew_ns();

}  // namespace qtest::sim_clock
