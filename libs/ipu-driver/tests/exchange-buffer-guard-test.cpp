/*
 * Checks the xb exchange-block helpers and ExchangeBufferGuard. On creation the guard saves the
 * register at 0x2000, parks all sixteen exchange blocks and clears bits in that register. It then
 * restores the blocks and the saved word on request, and again when it is released. The sim's
 * report lists every register write and access in order, and the tests compare it with expected
 * sequences built by blocks and concat.
 */
#include "ipu_driver/exchange-buffer-guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "qtest/ipu-sim.h"

namespace ipu_driver {
namespace {

using qtest::ScopedSim;
using qtest::SimOptions;
using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST(ExchangeBlockAddress, LowAndHighGroups) {
  // Blocks 0 to 7 sit 0x400 apart from 0x5404, and blocks 8 to 15 sit 0x400 apart from 0x1B804.
  const std::uint32_t expected[16] = {0x5404,  0x5804,  0x5C04,  0x6004,  0x6404,  0x6804,  0x6C04,  0x7004,
                                      0x1B804, 0x1BC04, 0x1C004, 0x1C404, 0x1C804, 0x1CC04, 0x1D004, 0x1D404};
  for (std::uint64_t block = 0; block < 16; ++block) EXPECT_EQ(xb::address(block), expected[block]) << block;
}

TEST(ExchangeBlockControl, RepeatsTheLowSixBitsOfTheRequestId) {
  // The table fits 0x2 plus the id's low six bits placed at bits 3, 9, 15 and 21: for 1,
  // 0x8+0x200+0x8000+0x200000+0x2 gives 0x0020820A.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 0x00000002}, {1, 0x0020820A}, {63, 0x07FFFFFA}, {0x2A, 0x05555552},
      // Only the low six bits count.
      {64, 0x00000002}, {0xFFFFFFC1, 0x0020820A}, {0xFFFFFFFF, 0x07FFFFFA},
  };
  for (auto [request, word] : cases) EXPECT_EQ(xb::control(request), word) << request;
}

// The sixteen writes of one value or one word per group.
Writes blocks(std::uint32_t low, std::uint32_t high, std::uint32_t count = 16) {
  Writes writes;
  for (std::uint32_t block = 0; block < count; ++block) {
    // A count below 16 gives only the first count blocks, as restore_primary's eight writes need.
    writes.emplace_back(xb::address(block), block < 8 ? low : high);
  }
  return writes;
}

Writes concat(std::initializer_list<Writes> parts) {
  Writes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(ExchangeBufferGuard, ParksClearsRestoresAndRestoresAgainOnRelease) {
  constexpr std::uint32_t kCcsr = 0xFFFFFFFF;
  ScopedSim sim(SimOptions{.registers = {{0x2000, kCcsr}}});
  {
    auto device = Device::open(sim.device());
    ASSERT_TRUE(device) << device.error().message();
    auto guard = ExchangeBufferGuard::create(*device);
    ASSERT_TRUE(guard) << guard.error().message();
    EXPECT_EQ(guard->saved_ccsr(), kCcsr);
    // 0xFFFFFFFF becomes 0xFFFFFBFD, so creating the guard clears bits 0x402 of the saved word,
    // and every block holds control(63).
    EXPECT_EQ(device->read_config(0x2000), 0xFFFFFBFDu);
    EXPECT_EQ(device->read_config(xb::address(0)), 0x07FFFFFAu);
    ASSERT_TRUE(guard->restore_primary());
    // restore_primary writes control(0), which is 0x2, to the low group only; the high group stays
    // parked.
    EXPECT_EQ(device->read_config(xb::address(7)), 0x2u);
    EXPECT_EQ(device->read_config(xb::address(8)), 0x07FFFFFAu);
    ASSERT_TRUE(guard->restore_all());
  }
  // restore_all writes 0x2 to the low group, control(1) to the high group, then the saved word;
  // release repeats the whole sequence.
  const Writes restore_all = concat({blocks(0x2, 0x0020820A), {{0x2000, kCcsr}}});
  const qtest::SimReport report = sim.report();
  EXPECT_EQ(report.writes(), concat({blocks(0x07FFFFFA, 0x07FFFFFA), {{0x2000, 0xFFFFFBFD}},
                                           blocks(0x2, 0x2, 8), restore_all, restore_all}));
  // CCSR is read when saved, after being cleared and after each restore (the
  // test's own reads in between are there too).
  std::vector<nlohmann::json> ccsr_reads;
  for (const auto& access : report.json()["accesses"]) {
    if (access["access"] == "read" && access["offset"] == "0x2000") ccsr_reads.push_back(access["value"]);
  }
  EXPECT_EQ(ccsr_reads, (std::vector<nlohmann::json>{kCcsr, 0xFFFFFBFD, 0xFFFFFBFD, kCcsr, kCcsr}));
}

TEST(ExchangeBufferGuard, MovedGuardRestoresOnce) {
  ScopedSim sim(SimOptions{.registers = {{0x2000, 0x402}}});
  {
    auto device = Device::open(sim.device());
    ASSERT_TRUE(device) << device.error().message();
    auto guard = ExchangeBufferGuard::create(*device);
    ASSERT_TRUE(guard) << guard.error().message();
    // Two objects exist, yet the sequence holds a single restore; clearing 0x402 from 0x402 writes
    // 0.
    ExchangeBufferGuard moved(std::move(*guard));
  }
  EXPECT_EQ(sim.report().writes(), concat({blocks(0x07FFFFFA, 0x07FFFFFA), {{0x2000, 0}},
                                           blocks(0x2, 0x0020820A), {{0x2000, 0x402}}}));
}

}  // namespace
}  // namespace ipu_driver
