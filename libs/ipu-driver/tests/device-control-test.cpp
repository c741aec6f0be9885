/*
 * Tests the Device's control operations against a simulated device: the request sequence of
 * initialize and where it stops on failure, the mailbox round trip, the range of set_mark,
 * wait_mark's 16-bit comparison, wait_autoloader's busy bit, and how replay_configuration parses
 * and writes a configuration image. Opening a device always sends the two requests in
 * kOpenRequests first, so expected request lists are written without them and after_open adds them
 * back. Tests that inspect the report close the device first by scoping it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ipu_driver/device.h"
#include "qtest/ipu-sim.h"

namespace ipu_driver {
namespace {

using namespace std::chrono_literals;
using qtest::ScopedSim;
using qtest::SimOptions;
using Strings = std::vector<std::string>;

// Long enough for the simulated device to answer, short enough that a wait
// that never ends costs the suite nothing.
constexpr auto kAnswered = 2s;
// A zero timeout still reads once, so this value only needs to be short.
constexpr auto kNeverAnswered = 3ms;

// These are the two requests that every successful open sends first.
const Strings kOpenRequests = {"attach IPU", "set IPU ID"};

Strings after_open(Strings requests) {
  requests.insert(requests.begin(), kOpenRequests.begin(), kOpenRequests.end());
  return requests;
}

// Request events 0 and 1 come from the open, so index 3 is the mailbox transaction, index 7 sets
// the secondary id, and indices 2, 4, 5 and 6 are the argument-taking calls.
TEST(Initialize, ResetsTheIcuAndRestartsMonitoring) {
  ScopedSim sim;
  {
    auto device = Device::open(sim.device());
    ASSERT_TRUE(device) << device.error().message();
    auto initialized = device->initialize();
    ASSERT_TRUE(initialized) << initialized.error().message();
  }
  qtest::SimReport report = sim.report();
  EXPECT_EQ(report.requests(), after_open({"stop monitoring", "ICU mailbox transaction", "start monitoring",
                                           "accumulate errors", "notify reset", "set secondary IPU ID"}));
  auto requests = report.request_events();
  ASSERT_EQ(requests.size(), 8u);
  // The reset request is sent as five mailbox words, with only the first word non-zero.
  EXPECT_EQ(requests[3]["sent"], nlohmann::json::array({0x4078020E, 0, 0, 0, 0}));
  EXPECT_EQ(requests[7]["value"], 0);
  for (int i : {2, 4, 5, 6}) EXPECT_EQ(requests[i]["argument"], 0) << requests[i];
}

// Only the upper half of the response, 0x4078, is checked; all three low halves pass.
TEST(Initialize, AcceptsAResponseThatDiffersOnlyInItsLowHalf) {
  for (std::uint32_t word : {0x40780000u, 0x4078FFFFu, 0x4078020Fu}) {
    SCOPED_TRACE(word);
    ScopedSim sim(SimOptions{.reset_word = word});
    auto device = Device::open(sim.device());
    ASSERT_TRUE(device) << device.error().message();
    auto initialized = device->initialize();
    EXPECT_TRUE(initialized) << initialized.error().message();
  }
}

struct InitializeFailureCase {
  const char* name;
  SimOptions options;
  std::string message;
  Strings causes;
  Strings requests;  // what the driver heard after the open; the first failure ends the sequence
};
void PrintTo(const InitializeFailureCase& c, std::ostream* os) { *os << c.name; }

// errno 5 as os_error_text formats it. An I/O failure's single cause is this text, without the
// operation.
const std::string kEio = "Input/output error (os error 5)";

// Each case lists the requests up to and including the one that failed. A bad reset response is
// invalid data with no cause and stops right after the mailbox. The last case's refuse key ends in
// ":1", and the expected error number there is 1 instead of 5.
const InitializeFailureCase kInitializeFailures[] = {
    {"StopMonitoringRefused", {.refuse = {"stop monitoring"}}, "stop monitoring: " + kEio, {kEio},
     {"stop monitoring"}},
    {"MailboxRefused", {.refuse = {"ICU mailbox transaction"}}, "ICU mailbox transaction: " + kEio, {kEio},
     {"stop monitoring", "ICU mailbox transaction"}},
    {"ResponseUpperHalfOneHigher", {.reset_word = 0x4079020E}, "invalid device data: unexpected ICU reset response",
     {}, {"stop monitoring", "ICU mailbox transaction"}},
    {"ResponseUpperHalfOneLower", {.reset_word = 0x4077020E}, "invalid device data: unexpected ICU reset response",
     {}, {"stop monitoring", "ICU mailbox transaction"}},
    {"ResponseAllZero", {.reset_word = 0}, "invalid device data: unexpected ICU reset response", {},
     {"stop monitoring", "ICU mailbox transaction"}},
    {"StartMonitoringRefused", {.refuse = {"start monitoring"}}, "start monitoring: " + kEio, {kEio},
     {"stop monitoring", "ICU mailbox transaction", "start monitoring"}},
    {"AccumulateErrorsRefused", {.refuse = {"accumulate errors"}}, "accumulate errors: " + kEio, {kEio},
     {"stop monitoring", "ICU mailbox transaction", "start monitoring", "accumulate errors"}},
    {"NotifyResetRefused", {.refuse = {"notify reset"}}, "notify reset: " + kEio, {kEio},
     {"stop monitoring", "ICU mailbox transaction", "start monitoring", "accumulate errors", "notify reset"}},
    {"SecondaryIdRefused", {.refuse = {"set secondary IPU ID:1"}},
     "set secondary IPU ID: Operation not permitted (os error 1)", {"Operation not permitted (os error 1)"},
     {"stop monitoring", "ICU mailbox transaction", "start monitoring", "accumulate errors", "notify reset",
      "set secondary IPU ID"}},
};

class InitializeFailureTest : public testing::TestWithParam<InitializeFailureCase> {};

TEST_P(InitializeFailureTest, StopsAtTheFirstFailure) {
  const InitializeFailureCase& c = GetParam();
  ScopedSim sim(c.options);
  {
    auto device = Device::open(sim.device());
    ASSERT_TRUE(device) << device.error().message();
    auto initialized = device->initialize();
    ASSERT_FALSE(initialized);
    EXPECT_EQ(initialized.error().message(), c.message);
    EXPECT_EQ(initialized.error().causes(), c.causes);
  }
  EXPECT_EQ(sim.report().requests(), after_open(c.requests));
}

INSTANTIATE_TEST_SUITE_P(All, InitializeFailureTest, testing::ValuesIn(kInitializeFailures),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Mailbox, ReturnsTheResponseTheDriverFilledIn) {
  ScopedSim sim(SimOptions{.reset_word = 0x12345678});
  {
    auto device = Device::open(sim.device());
    ASSERT_TRUE(device) << device.error().message();
    // The response is what the simulator put back: reset_word first, then four zeros.
    auto response = device->mailbox(MailboxMessage{{1, 2, 3, 4, 5}});
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(*response, (MailboxMessage{{0x12345678, 0, 0, 0, 0}}));
  }
  // Index 2 is the first request after the open's two, so it is this mailbox call, and it carries
  // the words as sent.
  EXPECT_EQ(sim.report().request_events().at(2)["sent"], nlohmann::json::array({1, 2, 3, 4, 5}));
}

struct SetMarkCase {
  const char* name;
  std::uint32_t mark;
  std::optional<std::string> error;
  std::uint32_t register_after;
};
void PrintTo(const SetMarkCase& c, std::ostream* os) { *os << c.name; }

// 0xFFFF is the largest mark allowed. An accepted mark replaces the whole register, so the preset
// upper half is gone afterwards, while a refused mark writes nothing and leaves 0xABCD0000.
const SetMarkCase kSetMarkCases[] = {
    {"Largest", 0xFFFF, std::nullopt, 0xFFFF},
    {"One", 1, std::nullopt, 1},
    {"OneTooLarge", 0x10000, "invalid device data: HSP mark out of range", 0xABCD0000},
    {"Largest32Bit", 0xFFFFFFFF, "invalid device data: HSP mark out of range", 0xABCD0000},
};

class SetMarkTest : public testing::TestWithParam<SetMarkCase> {};

TEST_P(SetMarkTest, WritesMarksThatFitSixteenBits) {
  const SetMarkCase& c = GetParam();
  // Marks stay unacknowledged so the register shows what the host left there.
  ScopedSim sim(SimOptions{.mark_acks = 0, .registers = {{0x302C, 0xABCD0000}}});
  auto device = Device::open(sim.device());
  ASSERT_TRUE(device) << device.error().message();
  auto set = device->set_mark(c.mark);
  if (c.error) {
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), *c.error);
  } else {
    EXPECT_TRUE(set) << set.error().message();
  }
  EXPECT_EQ(device->read_config(0x302C), c.register_after);
}

INSTANTIATE_TEST_SUITE_P(All, SetMarkTest, testing::ValuesIn(kSetMarkCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(WaitMark, EndsWhenTheDeviceAcknowledges) {
  ScopedSim sim;
  {
    auto device = Device::open(sim.device());
    ASSERT_TRUE(device) << device.error().message();
    // Repeating a mark is allowed. Each one is acknowledged by returning the register to 0, and
    // the report records every mark, repeats included.
    for (std::uint32_t mark : {1u, 1u, 23u}) {
      ASSERT_TRUE(device->set_mark(mark));
      auto waited = device->wait_mark(0x302C, 0, kAnswered);
      ASSERT_TRUE(waited) << waited.error().message();
    }
  }
  EXPECT_EQ(sim.report().marks(), (std::vector<std::uint32_t>{1, 1, 23}));
}

TEST(WaitMark, UnacknowledgedMarkTimesOutShowingIt) {
  ScopedSim sim(SimOptions{.mark_acks = 0});
  auto device = Device::open(sim.device());
  ASSERT_TRUE(device) << device.error().message();
  ASSERT_TRUE(device->set_mark(1));
  auto waited = device->wait_mark(0x302C, 0, kNeverAnswered);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), DriverError::Kind::Timeout);
  // The message shows the offset in lowercase hex and the values in decimal.
  EXPECT_EQ(waited.error().message(), "device timeout: HSP register 0x302c: expected 0, observed 1");
  EXPECT_TRUE(waited.error().causes().empty());
}

struct WaitCase {
  const char* name;
  std::uint32_t preset;  // the register's value throughout
  std::uint32_t offset;
  std::uint32_t expected;
  std::chrono::nanoseconds timeout;
  std::optional<std::string> error;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

// Only the low 16 bits are compared. 0xABCD0007 matches 7, 0x00010005 is reported as 5, and an
// expected value of 0x10000 can never match because the observed low half is 0. An offset past the
// configuration region is refused as invalid data before any wait.
const WaitCase kWaitCases[] = {
    // A zero timeout still reads once.
    {"AlreadyThereWithZeroTimeout", 0, 0x302C, 0, 0ns, std::nullopt},
    {"UpperHalfIgnored", 0xABCD0007, 0x3030, 7, 0ns, std::nullopt},
    {"MismatchWithZeroTimeout", 0x00010005, 0x3030, 7, 0ns, "device timeout: HSP register 0x3030: expected 7, observed 5"},
    {"ExpectedValueThatCannotMatch", 0x00010000, 0x3030, 0x10000, kNeverAnswered,
     "device timeout: HSP register 0x3030: expected 65536, observed 0"},
    {"RegisterOutsideTheRegion", 0, 0x80000, 0, kNeverAnswered, "invalid device data: configuration offset 0x80000"},
};

class WaitMarkTest : public testing::TestWithParam<WaitCase> {};

TEST_P(WaitMarkTest, ComparesTheLowSixteenBits) {
  const WaitCase& c = GetParam();
  // 0x302C keeps only the preset's upper half, so its low 16 bits read 0 and the zero-expecting
  // case passes.
  ScopedSim sim(SimOptions{.registers = {{0x3030, c.preset}, {0x302C, c.preset & 0xFFFF0000}}});
  auto device = Device::open(sim.device());
  ASSERT_TRUE(device) << device.error().message();
  auto waited = device->wait_mark(c.offset, c.expected, c.timeout);
  if (c.error) {
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), *c.error);
  } else {
    EXPECT_TRUE(waited) << waited.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(All, WaitMarkTest, testing::ValuesIn(kWaitCases),
                         [](const auto& p) { return std::string(p.param.name); });

struct AutoloaderCase {
  const char* name;
  SimOptions options;
  std::optional<std::uint32_t> start;  // written to the control register before the wait
  std::chrono::nanoseconds timeout;
  bool finishes;
};
void PrintTo(const AutoloaderCase& c, std::ostream* os) { *os << c.name; }

// Only bit 0x100 counts as busy: 0xFFFFFEFF has every other bit set and still counts as idle,
// while 0x100 alone stays busy until the timeout.
const AutoloaderCase kAutoloaderCases[] = {
    {"Idle", {}, std::nullopt, 0ns, true},
    {"OtherBitsSet", {.registers = {{0x2068, 0xFFFFFEFF}}}, std::nullopt, 0ns, true},
    {"StartedAndFinished", {}, 0x0010013F, kAnswered, true},
    {"BusyFromTheStart", {.registers = {{0x2068, 0x100}}}, std::nullopt, kNeverAnswered, false},
    {"StartedButStuck", {.autoloader_starts = 0}, 0x0010013F, kNeverAnswered, false},
};

class WaitAutoloaderTest : public testing::TestWithParam<AutoloaderCase> {};

TEST_P(WaitAutoloaderTest, EndsWhenTheBusyBitIsClear) {
  const AutoloaderCase& c = GetParam();
  ScopedSim sim(c.options);
  auto device = Device::open(sim.device());
  ASSERT_TRUE(device) << device.error().message();
  if (c.start) {
    ASSERT_TRUE(device->write_config(0x2068, *c.start));
  }
  auto waited = device->wait_autoloader(c.timeout);
  if (c.finishes) {
    EXPECT_TRUE(waited) << waited.error().message();
  } else {
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind(), DriverError::Kind::Timeout);
    EXPECT_EQ(waited.error().message(), "device timeout: hardware autoloader");
  }
}

INSTANTIATE_TEST_SUITE_P(All, WaitAutoloaderTest, testing::ValuesIn(kAutoloaderCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A configuration image: the magic, a count, then (offset, value) entries.
class Image {
 public:
  explicit Image(std::uint32_t count) {
    // The image starts with an 8-byte magic whose last byte is zero, then a 32-bit count, so the
    // header is 12 bytes and each entry adds 8.
    bytes_.assign({'I', 'P', 'U', 'C', 'F', 'G', '1', '\0'});
    put(count);
  }
  Image& entry(std::uint32_t offset, std::uint32_t value) {
    put(offset);
    put(value);
    return *this;
  }
  Image& raw(std::vector<char> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Image& truncate(std::size_t size) {
    bytes_.resize(size);
    return *this;
  }
  Image& flip(std::size_t index) {
    // Flips the lowest bit of one byte, which is enough to spoil a magic byte.
    bytes_[index] ^= 1;
    return *this;
  }
  std::vector<std::byte> bytes() const {
    std::vector<std::byte> out;
    for (char c : bytes_) out.push_back(static_cast<std::byte>(c));
    return out;
  }

 private:
  void put(std::uint32_t v) {
    // Values are stored little-endian, as read_u32 reads them.
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  std::vector<char> bytes_;
};

struct ReplayCase {
  const char* name;
  Image image;
  std::optional<std::string> error;
  std::map<std::uint32_t, std::uint32_t> registers;  // every non-zero register afterwards
};
void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

// An image is accepted only when its size is exactly 12 + 8 × count; anything shorter than the
// 12-byte header is a bad image. Entries are written in order, so a later entry to the same offset
// wins, and a bad entry stops the replay after the earlier ones are already written. 0x7FFFC is
// the last aligned word below the 0x80000 limit, and a misaligned offset is refused.
const ReplayCase kReplayCases[] = {
    {"Empty", Image(0).truncate(0), "invalid device data: bad configuration image", {}},
    {"ElevenBytes", Image(0).truncate(11), "invalid device data: bad configuration image", {}},
    {"FirstMagicByteWrong", Image(0).flip(0), "invalid device data: bad configuration image", {}},
    {"MagicWithoutItsZeroByte", Image(0).flip(7), "invalid device data: bad configuration image", {}},
    {"NoEntries", Image(0), std::nullopt, {}},
    {"OneEntry", Image(1).entry(0x2000, 0x1F), std::nullopt, {{0x2000, 0x1F}}},
    {"CountTwoWithOneEntry", Image(2).entry(0x2000, 0x1F), "invalid device data: bad configuration image size", {}},
    {"ByteAfterTheLastEntry", Image(1).entry(0x2000, 0x1F).raw({0}),
     "invalid device data: bad configuration image size", {}},
    // 12 + 8 x 0x20000000 wraps to 12 in 32 bits.
    {"CountThatWrapsThirtyTwoBits", Image(0x20000000), "invalid device data: bad configuration image size", {}},
    {"LargestCount", Image(0xFFFFFFFF), "invalid device data: bad configuration image size", {}},
    {"EntriesInOrder", Image(3).entry(0x3044, 0x800).entry(0x2000, 1).entry(0x2000, 2), std::nullopt,
     {{0x3044, 0x800}, {0x2000, 2}}},
    {"SecondEntryOutsideTheRegion", Image(3).entry(0x2000, 0x1F).entry(0x80000, 1).entry(0x3044, 0x800),
     "invalid device data: configuration offset 0x80000", {{0x2000, 0x1F}}},
    {"MisalignedEntry", Image(1).entry(0x2002, 1), "invalid device data: configuration offset 0x2002", {}},
    {"LastWord", Image(1).entry(0x7FFFC, 0xFFFFFFFF), std::nullopt, {{0x7FFFC, 0xFFFFFFFF}}},
};

class ReplayTest : public testing::TestWithParam<ReplayCase> {};

TEST_P(ReplayTest, WritesEntriesOfAWellFormedImage) {
  const ReplayCase& c = GetParam();
  ScopedSim sim;
  {
    auto device = Device::open(sim.device());
    ASSERT_TRUE(device) << device.error().message();
    auto replayed = device->replay_configuration(c.image.bytes());
    if (c.error) {
      ASSERT_FALSE(replayed);
      EXPECT_EQ(replayed.error().message(), *c.error);
      EXPECT_TRUE(replayed.error().causes().empty());
    } else {
      EXPECT_TRUE(replayed) << replayed.error().message();
    }
  }
  // The report lists only non-zero registers, keyed by lowercase hex offset such as "0x2000".
  nlohmann::json want = nlohmann::json::object();
  for (const auto& [offset, value] : c.registers) {
    char key[16];
    std::snprintf(key, sizeof key, "0x%x", offset);
    want[key] = value;
  }
  EXPECT_EQ(sim.report().json()["registers"], want);
}

INSTANTIATE_TEST_SUITE_P(All, ReplayTest, testing::ValuesIn(kReplayCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Each of the eight magic bytes is checked, and a refused image writes none of its entries, so
// 0x2000 stays 0.
TEST(Replay, RefusesAMagicWrongInAnyByte) {
  ScopedSim sim;
  auto device = Device::open(sim.device());
  ASSERT_TRUE(device) << device.error().message();
  for (std::size_t i = 0; i < 8; ++i) {
    auto replayed = device->replay_configuration(Image(1).entry(0x2000, 1).flip(i).bytes());
    ASSERT_FALSE(replayed) << "byte " << i;
    EXPECT_EQ(replayed.error().message(), "invalid device data: bad configuration image") << "byte " << i;
  }
  EXPECT_EQ(device->read_config(0x2000), 0u);
}

}  // namespace
}  // namespace ipu_driver
