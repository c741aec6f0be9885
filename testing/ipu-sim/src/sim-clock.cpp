/*
 * Keeps one process-wide skew that never shrinks and grows by one second on each reading while the
 * device is stalled.
 */
#include "sim-clock.h"

#include <atomic>

namespace qtest::sim_clock {
namespace {

constexpr std::int64_t kSkipNs = 1'000'000'000;

std::atomic<bool> g_stalled{false};
std::atomic<std::int64_t> g_skew_ns{0};

}  // namespace

void set_stalled(bool stalled) { g_stalled.store(stalled); }

std::int64_t monotonic_skew_ns() {
  // For example, a skew of 0 while stalled gives 1 s and then 2 s; once unstalled, the skew stays
  // at 2 s.
  if (g_stalled.load()) return g_skew_ns.fetch_add(kSkipNs) + kSkipNs;
  return g_skew_ns.load();
}

}  // namespace qtest::sim_clock
