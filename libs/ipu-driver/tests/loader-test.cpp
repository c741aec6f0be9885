/*
 * Drives Loader::load against the simulated device and checks the whole exchange through the
 * simulator's report. Each test goes through load_onto, which opens the device and a loader and
 * then loads an application built by the fixture helpers. The tests then compare the tile images
 * received, the HSP marks with their hand-over kinds, the exact register writes and the driver
 * requests against what the load must produce. The parameter tables cover successful loads of
 * several tile counts and failures at device steps, after which CCSR and the exchange blocks must
 * be restored and the host buffer detached before it is unmapped. They also cover early refusals
 * that must touch no register at all.
 */
#include "ipu_driver/loader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ipu_driver/exchange-buffer-guard.h"
#include "qtest/ipu-sim.h"
#include "qtest/load-fixtures.h"

namespace ipu_driver {
namespace {

using qtest::ScopedSim;
using qtest::SimOptions;
using Strings = std::vector<std::string>;
using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// CCSR as the device starts, with both streaming bits (1 and 10) set.
constexpr std::uint32_t kCcsr = 0x00C0FFEE;
// kCcsr with bit 1 (0x2) and bit 10 (0x400) cleared: 0xFFEE becomes 0xFBEC.
constexpr std::uint32_t kCcsrWhileStreaming = 0x00C0FBEC;
// The value all sixteen exchange blocks are written with before streaming; blocks 8 to 15 keep it
// while the batches go out.
constexpr std::uint32_t kParked = 0x07FFFFFA;

// Built once and shared by every load_onto call.
const std::vector<std::byte> kBootloader = qtest::bootloader_image(1500);

// Opens the simulated device, loads `application` and returns the result;
// the device is released before the report is read.
Result<void> load_onto(ScopedSim& sim, const ipu_package::Application& application, std::uint32_t final_mark) {
  auto device = Device::open(sim.device());
  // EXPECT rather than ASSERT, because an ASSERT cannot return a value; the error is handed back
  // instead, so the caller's own check on the result stops the test.
  EXPECT_TRUE(device) << device.error().message();
  if (!device) return tl::unexpected(std::move(device.error()));
  auto loader = Loader::create(*device, qtest::bootloader_file(kBootloader));
  EXPECT_TRUE(loader) << loader.error().message();
  if (!loader) return tl::unexpected(std::move(loader.error()));
  // The loader and device are locals and are destroyed as this returns, so whatever they write on
  // release, such as the guard's second restore, is already in the report the caller reads.
  return loader->load(application, final_mark);
}

// One write per block, in block order from 0 to count - 1. Blocks 0 to 7 get low and the rest get
// high, so with count 8 only low is used: exchange_blocks(0x2, kParked, 8) gives eight writes of
// 0x2.
Writes exchange_blocks(std::uint32_t low, std::uint32_t high, std::uint32_t count = 16) {
  Writes writes;
  for (std::uint32_t block = 0; block < count; ++block) writes.emplace_back(xb::address(block), block < 8 ? low : high);
  return writes;
}

void append(Writes& to, const Writes& more) { to.insert(to.end(), more.begin(), more.end()); }

// The register writes of a load up to and including the primary restore.
Writes writes_before_batches(std::uint32_t tiles) {
  // The fifth write puts the tile count minus one in bits 9 and up: for 64 tiles, (63 << 9) |
  // 0x13F = 0x7F3F. After 0x3044, every block is parked, CCSR loses its streaming bits, and then
  // blocks 0 to 7 alone get 0x2.
  Writes writes{{0x2068, 0},          {0x206C, 0x02000800}, {0x2068, 0x0010013F},
                {0x206C, 0x0209C002}, {0x2068, ((tiles - 1) << 9) | 0x13F}, {0x3044, 0x800}};
  append(writes, exchange_blocks(kParked, kParked));
  writes.emplace_back(0x2000, kCcsrWhileStreaming);
  append(writes, exchange_blocks(0x2, kParked, 8));
  return writes;
}

Writes restore_all() {
  // Blocks 0 to 7 go back to 0x2 and blocks 8 to 15 to 0x0020820A; CCSR comes last, with both
  // streaming bits set again.
  Writes writes = exchange_blocks(0x2, 0x0020820A);
  writes.emplace_back(0x2000, kCcsr);
  return writes;
}

Strings handovers(const qtest::SimReport& report) {
  Strings kinds;
  // Reduces the mark events to their hand-over kinds, in the order the device saw them.
  for (const auto& mark : report.mark_events()) kinds.push_back(mark["handover"].get<std::string>());
  return kinds;
}

struct LoadCase {
  const char* name;
  std::uint32_t tiles;
  std::uint32_t final_mark;
  // With final_mark 0 the expected mark is the batch count: 64 tiles give 1, and 1472 tiles give
  // 1472 / 64 = 23. A nonzero mark such as 0xFFFF is expected unchanged.
  std::uint32_t expected_final_mark;
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

const LoadCase kLoadCases[] = {
    {"OneBatch", 64, 0, 1},
    {"RuntimeFixtureTileCount", 1472, 0, 23},
    {"AllTilesWithAGivenFinalMark", 2048, 0xFFFF, 0xFFFF},
};

class LoadTest : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, EveryTileReceivesItsImageBatchByBatch) {
  const LoadCase& c = GetParam();
  const ipu_package::Application application = qtest::loader_application(c.tiles);
  ScopedSim sim(SimOptions{.registers = {{0x2000, kCcsr}}});
  auto loaded = load_onto(sim, application, c.final_mark);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const qtest::SimReport report = sim.report();
  EXPECT_EQ(report.json()["faults"], nlohmann::json::array());

  // Every tile got exactly its own image, in the batch and slot of its list position.
  const auto& tiles = report.json()["tiles"];
  EXPECT_EQ(tiles.size(), c.tiles);
  for (std::size_t position = 0; position < c.tiles; ++position) {
    const std::uint32_t physical = application.tiles[position].physical_tile;
    auto image = application.tile_image(physical);
    ASSERT_TRUE(image);
    // The report keys tiles by physical number as a decimal string, while batch and slot follow
    // list position.
    const auto& received = tiles[std::to_string(physical)];
    ASSERT_TRUE(received.is_object()) << "tile " << physical;
    EXPECT_EQ(received["sha256"], qtest::received_digest(*image)) << "tile " << physical;
    // Each frame carries 992 image bytes, so this is a rounded-up division: a 16,692-byte image
    // gives (16692 + 991) / 992 = 17.
    EXPECT_EQ(received["frames"], (image->size() + 991) / 992) << "tile " << physical;
    // List position, not physical tile, picks the batch: position 130 would be batch 2, slot 2.
    EXPECT_EQ(received["batch"], position / 64) << "tile " << physical;
    EXPECT_EQ(received["slot"], position % 64) << "tile " << physical;
  }

  // One mark per batch, the execute sentinel, the final mark; the registers
  // as the state table has them at each.
  const auto marks = report.mark_events();
  // Every LoadCase tile count is a multiple of 64, so this is exact: 2048 tiles give 32 batch
  // marks, plus the sentinel and final marks, for 34.
  const std::size_t batches = c.tiles / 64;
  ASSERT_EQ(marks.size(), batches + 2);
  Strings expected_handovers(batches, "batch");
  expected_handovers.insert(expected_handovers.end(), {"execute sentinel", "final"});
  EXPECT_EQ(handovers(report), expected_handovers);
  std::vector<std::uint32_t> streaming_blocks(16, kParked);
  std::fill(streaming_blocks.begin(), streaming_blocks.begin() + 8, 0x2);
  for (std::size_t i = 0; i < marks.size(); ++i) {
    SCOPED_TRACE(i);
    // Index batches + 1 is the final mark; every batch mark and the execute sentinel carry 1.
    EXPECT_EQ(marks[i]["value"], i == batches + 1 ? c.expected_final_mark : 1);
    EXPECT_EQ(marks[i]["ccsr"], kCcsrWhileStreaming);
    // At every mark the streaming state holds: blocks 0 to 7 at 0x2 and 8 to 15 parked.
    EXPECT_EQ(marks[i]["exchange blocks"], nlohmann::json(streaming_blocks));
    if (i < batches) {
      EXPECT_EQ(marks[i]["batch"], i);
    }
  }

  Writes expected = writes_before_batches(c.tiles);
  // The loop runs batches + 1 times, once per batch plus once for the execute sentinel, each
  // writing 1 to 0x302C; the final mark follows.
  for (std::size_t batch = 0; batch <= batches; ++batch) expected.emplace_back(0x302C, 1);
  expected.emplace_back(0x302C, c.expected_final_mark);
  append(expected, restore_all());
  append(expected, restore_all());  // again as the guard goes
  EXPECT_EQ(report.writes(), expected);

  // The transport is registered, detached, and only then unmapped.
  Strings events;
  // Marks and autoloader starts are dropped and requests reduced to their operation, leaving only
  // the order of driver-level steps.
  for (const auto& event : report.json()["events"]) {
    const std::string name = event["event"];
    if (name == "request") {
      events.push_back(event["operation"]);
    } else if (name != "mark" && name != "autoloader start") {
      events.push_back(name);
    }
  }
  EXPECT_EQ(events, (Strings{"open", "map", "attach IPU", "set IPU ID", "attach host buffer", "detach host buffer",
                             "unmap host buffer", "unmap", "close"}));
  // The third request is attach host buffer, after attach IPU and set IPU ID; at() throws if there
  // are fewer than three.
  const auto attach = report.request_events().at(2);
  EXPECT_EQ(attach["index"], 0);
  EXPECT_EQ(attach["size"], 0x2842000);
}

INSTANTIATE_TEST_SUITE_P(All, LoadTest, testing::ValuesIn(kLoadCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Tiles framed into the given numbers of frames each. 645 frames is what a
// tile filling its memory from 0x4C014 to 0xE8000 needs.
ipu_package::Application tiles_of_frames(const std::vector<std::size_t>& frames) {
  ipu_package::Application application;
  std::size_t longest = 0;
  for (std::size_t count : frames) longest = std::max(longest, count * 992);
  // The blob holds the largest tile's frame count times 992 bytes, which is more than any tile's
  // byte count below.
  application.add_blob(qtest::bootloader_image(longest));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // (n - 1) * 992 + 100 bytes spill 100 bytes into an n-th frame, so each tile frames to exactly
    // frames[i] frames; 645 gives 638,948 bytes. Physical tile i is also list position i here.
    const auto bytes = static_cast<std::uint32_t>((frames[i] - 1) * 992 + 100);
    application.tiles.push_back({static_cast<std::uint32_t>(i), 0, 0, 0, {{0x4C014, bytes, 0, 0, bytes, 0}}});
  }
  return application;
}

TEST(Load, ABatchMayEndExactlyAtTheEndOfTheTransport) {
  // 63 x 645 + 585 = 41,220 frames, all the room there is.
  std::vector<std::size_t> frames(63, 645);
  frames.push_back(585);
  ScopedSim sim;
  auto loaded = load_onto(sim, tiles_of_frames(frames), 0);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const qtest::SimReport report = sim.report();
  EXPECT_EQ(report.json()["faults"], nlohmann::json::array());
  // Tile 63, the last in the list, is the 585-frame tile.
  EXPECT_EQ(report.json()["tiles"]["63"]["frames"], 585);
  EXPECT_EQ(handovers(report), (Strings{"batch", "execute sentinel", "final"}));
}

TEST(Load, ABatchShorterThanTheOneBeforeLeavesNoStaleBytesBehindIt) {
  // Batch 0 fills 38,400 frames, batch 1 only 64 and batch 2 again 640: at
  // each hand-over the device checks that every byte past the last frame is 0.
  std::vector<std::size_t> frames(64, 600);
  frames.insert(frames.end(), 64, 1);
  frames.insert(frames.end(), 64, 10);
  const ipu_package::Application application = tiles_of_frames(frames);
  ScopedSim sim;
  auto loaded = load_onto(sim, application, 0);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const qtest::SimReport report = sim.report();
  EXPECT_EQ(report.json()["faults"], nlohmann::json::array());
  EXPECT_EQ(handovers(report), (Strings{"batch", "batch", "batch", "execute sentinel", "final"}));
  // Tiles here are numbered by list position, so position doubles as the physical tile and as the
  // report key.
  for (std::size_t position = 0; position < frames.size(); ++position) {
    auto image = application.tile_image(static_cast<std::uint32_t>(position));
    ASSERT_TRUE(image);
    const auto& received = report.json()["tiles"][std::to_string(position)];
    EXPECT_EQ(received["sha256"], qtest::received_digest(*image)) << position;
    EXPECT_EQ(received["frames"], frames[position]) << position;
  }
}

struct FailureCase {
  const char* name;
  std::function<ipu_package::Application()> application;
  SimOptions options;
  std::uint32_t final_mark;
  std::string message;
  // Kinds as handovers() returns them, in order.
  Strings handovers;  // what the device was handed before the failure
  bool streamed;      // whether the guard was made (and so restored the registers on the way out)
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// `tiles` tiles of which the one at list position `position` is replaced by `bad`.
std::function<ipu_package::Application()> with_tile(std::size_t tiles, std::size_t position,
                                                    std::vector<ipu_package::Segment> segments) {
  // Captures by copy, because the table outlives the call to with_tile; each call builds a fresh
  // application.
  return [=] {
    ipu_package::Application application = qtest::loader_application(tiles);
    application.tiles[position].segments = segments;
    return application;
  };
}

std::function<ipu_package::Application()> tiles(std::size_t count) {
  return [count] { return qtest::loader_application(count); };
}

// The common tail of every mark timeout: after a mark was written, 0x302C still read 1 when 0 was
// expected.
const std::string kUnacknowledged = "device timeout: HSP register 0x302c: expected 0, observed 1";

// Failures found while framing, such as empty segments or an overflowing batch, come after the
// guard is made and before any hand-over, so they list no hand-overs yet are still streamed. The
// error messages name physical tiles, not list positions.
const FailureCase kFailureCases[] = {
    // List position 130 of 192 is physical tile 61, in batch 2.
    {"TileBelowTheSecondaryLoaderAddressInALaterBatch", with_tile(192, 130, {{0x4C000, 0x10, 0, 0, 0x10, 0}}),
     {}, 0, "invalid device data: tile 61 does not begin at secondary-loader address 0x4c014",
     {"batch", "batch"}, true},
    {"TileWithoutSegmentsInTheLastBatch", with_tile(128, 127, {}), {}, 0,
     "invalid device data: tile 0 does not begin at secondary-loader address 0x4c014", {"batch"}, true},
    {"TileWhoseSegmentsAreEmpty", with_tile(64, 6, {{0x4C014, 0, 0, 0, 0, 0}}), {}, 0,
     "invalid device data: cannot frame empty tile image", {}, true},
    {"BatchOverflowingTheTransport", [] { return tiles_of_frames(std::vector<std::size_t>(64, 645)); }, {}, 0,
     "invalid device data: tile batch exceeds transport", {}, true},
    {"FinalMarkAboveSixteenBits", tiles(64), {}, 70000, "invalid device data: HSP mark out of range",
     {"batch", "execute sentinel"}, true},
    {"FirstBatchNeverAcknowledged", tiles(128), {.mark_acks = 0, .fast_clock = true}, 0,
     "device timeout: bootloader batch 0: " + kUnacknowledged, {"batch"}, true},
    {"SecondBatchNeverAcknowledged", tiles(128), {.mark_acks = 1, .fast_clock = true}, 0,
     "device timeout: bootloader batch 1: " + kUnacknowledged, {"batch", "batch"}, true},
    {"ExecuteSentinelNeverAcknowledged", tiles(64), {.mark_acks = 1, .fast_clock = true}, 0,
     "device timeout: execute sentinel: " + kUnacknowledged, {"batch", "execute sentinel"}, true},
    // The last batch is acknowledged, then the device shows busy again: the
    // host must see that before it hands over the execute sentinel.
    {"DeviceBusyAgainBeforeTheExecuteSentinel", tiles(128), {.fast_clock = true, .raise_after_mark = 2}, 0,
     "device timeout: before execute sentinel: " + kUnacknowledged, {"batch", "batch"}, true},
    {"FinalMarkNeverAcknowledged", tiles(64), {.mark_acks = 2, .fast_clock = true}, 0,
     "device timeout: application initial sync: " + kUnacknowledged, {"batch", "execute sentinel", "final"}, true},
    {"TransportRefusedByTheDriver", tiles(64), {.refuse = {"attach host buffer:12"}}, 0,
     "attach host buffer: Cannot allocate memory (os error 12)", {}, false},
    {"BootloaderNeverFinishes", tiles(64), {.autoloader_starts = 1, .fast_clock = true}, 0,
     "device timeout: hardware autoloader", {}, false},
};

class LoadFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(LoadFailureTest, StopsAtTheFailingStepAndRestoresTheDevice) {
  const FailureCase& c = GetParam();
  SimOptions options = c.options;
  options.registers = {{0x2000, kCcsr}};
  ScopedSim sim(options);
  auto loaded = load_onto(sim, c.application(), c.final_mark);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), c.message);
  const qtest::SimReport report = sim.report();
  EXPECT_EQ(handovers(report), c.handovers);
  EXPECT_EQ(report.json()["faults"], nlohmann::json::array());

  const Strings requests = report.requests();
  // Only the setup writes of 0x2068 to 0x3044 may appear; CCSR at 0x2000 and the exchange blocks
  // must be untouched.
  if (!c.streamed) {
    // The registers the guard looks after were never touched.
    for (const auto& [offset, value] : report.writes()) EXPECT_TRUE(offset >= 0x2068 && offset <= 0x3044) << offset;
    return;
  }
  // The guard restored every block and CCSR last; the transport was let go of and unmapped.
  const Writes writes = report.writes();
  const Writes restore = restore_all();
  ASSERT_GE(writes.size(), restore.size());
  // A failed load must end its writes with exactly one full restore, CCSR last.
  EXPECT_EQ(Writes(writes.end() - static_cast<std::ptrdiff_t>(restore.size()), writes.end()), restore);
  EXPECT_EQ(report.register_value(0x2000), kCcsr);
  EXPECT_EQ(report.register_value(xb::address(15)), 0x0020820Au);
  EXPECT_EQ(Strings(requests.end() - 2, requests.end()), (Strings{"attach host buffer", "detach host buffer"}));
  std::vector<nlohmann::json> unmapped;
  for (const auto& event : report.json()["events"]) {
    if (event["event"] == "unmap host buffer") unmapped.push_back(event);
  }
  // Exactly one unmap, of buffer 0, made while it was no longer attached, proves detach came
  // before unmap.
  EXPECT_EQ(unmapped, (std::vector<nlohmann::json>{{{"event", "unmap host buffer"}, {"index", 0}, {"attached", false}}}));
}

INSTANTIATE_TEST_SUITE_P(All, LoadFailureTest, testing::ValuesIn(kFailureCases),
                         [](const auto& p) { return std::string(p.param.name); });

struct EarlyCase {
  const char* name;
  std::function<ipu_package::Application()> application;
  std::string message;
};
void PrintTo(const EarlyCase& c, std::ostream* os) { *os << c.name; }

const EarlyCase kEarlyCases[] = {
    // An application without tiles is no valid application, which is checked first.
    {"NoTiles", tiles(0), "package error: invalid package: application has no tiles"},
    {"DuplicateTile",
     [] {
       auto application = qtest::loader_application(64);
       // Gives position 1 the physical tile of position 0, so validation meets the same tile
       // twice.
       application.tiles[1].physical_tile = application.tiles[0].physical_tile;
       return application;
     },
     "package error: invalid package: duplicate physical tile 63"},
    {"SixtyThreeTiles", tiles(63), "invalid device data: tile count is not complete loader batches"},
    {"SixtyFiveTiles", tiles(65), "invalid device data: tile count is not complete loader batches"},
    {"MoreThanTheDeviceHas", tiles(2112), "invalid device data: tile count is not complete loader batches"},
};

class LoadEarlyFailureTest : public testing::TestWithParam<EarlyCase> {};

TEST_P(LoadEarlyFailureTest, TouchesNothingOnTheDevice) {
  const EarlyCase& c = GetParam();
  ScopedSim sim;
  auto loaded = load_onto(sim, c.application(), 0);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), c.message);
  const qtest::SimReport report = sim.report();
  // No register access at all: every early refusal comes before the first device step.
  EXPECT_EQ(report.json()["accesses"], nlohmann::json::array());
  // Only the requests made while opening the device remain; no host buffer was attached.
  EXPECT_EQ(report.requests(), (Strings{"attach IPU", "set IPU ID"}));
}

INSTANTIATE_TEST_SUITE_P(All, LoadEarlyFailureTest, testing::ValuesIn(kEarlyCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ipu_driver
