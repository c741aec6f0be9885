// A load holds the device from its first device step on: blocks 8 to 15
// parked, CCSR bits 1 and 10 cleared, the transport registered. Running out
// of memory there must not cut it short, so past validation a load allocates
// nothing at all unless it is already failing. This executable replaces the
// global allocation functions with ones that count, on the loading thread,
// the host's allocations (the simulated driver's own are left out) and can
// refuse every one past a budget.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "ipu_driver/exchange-buffer-guard.h"
#include "ipu_driver/loader.h"
#include "qtest/ipu-sim.h"
#include "qtest/load-fixtures.h"

namespace {

// The allocations this thread made while watched, and how many may succeed.
thread_local bool t_watched = false;
thread_local std::size_t t_allocations = 0;
thread_local std::size_t t_budget = SIZE_MAX;

void* allocate(std::size_t size) {
  if (t_watched && qtest_ipu_sim_busy() == 0 && ++t_allocations > t_budget) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace ipu_driver {
namespace {

constexpr std::uint32_t kCcsr = 0x00C0FFEE;

// Counts the calling thread's allocations while `run` runs; at most `budget` of them succeed.
std::size_t allocations_of(const std::function<void()>& run, std::size_t budget = SIZE_MAX) {
  t_allocations = 0;
  t_budget = budget;
  t_watched = true;
  try {
    run();
  } catch (...) {
    t_watched = false;
    throw;
  }
  t_watched = false;
  return t_allocations;
}

struct HeldCase {
  const char* name;
  std::function<ipu_package::Application()> application;
  qtest::SimOptions options;
  std::uint32_t final_mark;
  bool succeeds;  // otherwise the failure's own error text is the first allocation, and it is refused
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

std::function<ipu_package::Application()> tiles(std::size_t count) {
  return [count] { return qtest::loader_application(count); };
}

const HeldCase kHeldCases[] = {
    {"AllTiles", tiles(2048), {}, 0, true},
    {"RuntimeFixtureTileCount", tiles(1472), {}, 0, true},
    {"SecondBatchNeverAcknowledged", tiles(128), {.mark_acks = 1, .fast_clock = true}, 0, false},
    {"BadTileInALaterBatch",
     [] {
       auto application = qtest::loader_application(192);
       application.tiles[130].segments = {{0x4C000, 0x10, 0, 0, 0x10, 0}};
       return application;
     },
     {}, 0, false},
    {"FinalMarkAboveSixteenBits", tiles(64), {}, 70000, false},
};

class LoadHoldingTheDeviceTest : public testing::TestWithParam<HeldCase> {};

// Allowed exactly what validation takes, the load either succeeds or, if a
// step fails, ends in bad_alloc; either way the registers and the transport
// are let go of as after any other failure.
TEST_P(LoadHoldingTheDeviceTest, AllocatesNothingPastValidationAndRestoresTheDeviceWhenMemoryRunsOut) {
  const HeldCase& c = GetParam();
  const ipu_package::Application application = c.application();
  const std::size_t validation = allocations_of([&] { ASSERT_TRUE(application.validate()); });

  qtest::SimOptions options = c.options;
  options.registers = {{0x2000, kCcsr}};
  qtest::ScopedSim sim(options);
  {
    auto device = Device::open(sim.device());
    ASSERT_TRUE(device) << device.error().message();
    auto loader = Loader::create(*device, qtest::bootloader_file(qtest::bootloader_image(1500)));
    ASSERT_TRUE(loader) << loader.error().message();
    bool ran_out = false;
    Result<void> loaded;
    const std::size_t made = allocations_of(
        [&] {
          try {
            loaded = loader->load(application, c.final_mark);
          } catch (const std::bad_alloc&) {
            ran_out = true;
          }
        },
        validation);
    if (c.succeeds) {
      EXPECT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(made, validation);
      EXPECT_FALSE(ran_out);
    } else {
      EXPECT_TRUE(ran_out) << (loaded ? std::string("succeeded") : loaded.error().message());
    }
  }

  const qtest::SimReport report = sim.report();
  EXPECT_EQ(report.json()["faults"], nlohmann::json::array());
  EXPECT_EQ(report.register_value(0x2000), kCcsr);
  for (std::uint32_t block = 0; block < 16; ++block) {
    EXPECT_EQ(report.register_value(xb::address(block)), block < 8 ? 0x2u : 0x0020820Au) << block;
  }
  const std::vector<std::string> requests = report.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(requests.end() - 2, requests.end()),
            (std::vector<std::string>{"attach host buffer", "detach host buffer"}));
  std::vector<nlohmann::json> unmapped;
  for (const auto& event : report.json()["events"]) {
    if (event["event"] == "unmap host buffer") unmapped.push_back(event);
  }
  EXPECT_EQ(unmapped, (std::vector<nlohmann::json>{{{"event", "unmap host buffer"}, {"index", 0}, {"attached", false}}}));
}

INSTANTIATE_TEST_SUITE_P(All, LoadHoldingTheDeviceTest, testing::ValuesIn(kHeldCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ipu_driver
