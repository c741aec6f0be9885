/*
 * Exercises Device, which opens an IPU device node, maps its configuration region and sends the
 * attach and ID requests. It runs against a simulated node owned by ScopedSim, whose report lists
 * each system call the driver made, in order. Open tests check the release order on success, after
 * a move and after each failing step. Register tests check the word-aligned bounds of the mapped
 * region, and request and buffer tests check what reaches the driver and what is refused before
 * it. The last tests check block_device_interrupt_signals through the thread's signal mask.
 */
#include "ipu_driver/device.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "qtest/ipu-sim.h"

namespace ipu_driver {
namespace {

using qtest::ScopedSim;
using qtest::SimOptions;
using Events = std::vector<std::string>;

TEST(DeviceOpen, MapsTheBarAttachesAndReleasesMappingBeforeNode) {
  ScopedSim sim;
  {
    auto device = Device::open(sim.device());
    ASSERT_TRUE(device) << device.error().message();
  }
  // The report is read only after the Device's scope has ended, so the unmap and close from its
  // destructor are in it.
  qtest::SimReport report = sim.report();
  // Unmap comes before close: the mapping is released before the node it was made from.
  EXPECT_EQ(report.events(), (Events{"open", "map", "request", "request", "unmap", "close"}));
  const auto& events = report.json()["events"];
  EXPECT_EQ(events[0]["flags"], 0x80002);  // O_RDWR | O_CLOEXEC
  // The whole 0x80000-byte region is mapped from offset 0, and the unmap releases that same
  // length.
  EXPECT_EQ(events[1]["length"], 0x80000);
  EXPECT_EQ(events[1]["offset"], 0);
  EXPECT_EQ(events[1]["prot"], 3);   // PROT_READ | PROT_WRITE
  EXPECT_EQ(events[1]["flags"], 1);  // MAP_SHARED
  EXPECT_EQ(events[4]["length"], 0x80000);
  EXPECT_EQ(report.requests(), (Events{"attach IPU", "set IPU ID"}));
  for (const auto& request : report.request_events()) EXPECT_EQ(request["argument"], 0) << request;
}

TEST(DeviceOpen, MovedDeviceIsReleasedOnce) {
  ScopedSim sim;
  {
    auto opened = Device::open(sim.device());
    ASSERT_TRUE(opened) << opened.error().message();
    // Two moves leave one live Device, and the report still shows a single unmap and close, so
    // moved-from objects release nothing.
    Device device = std::move(*opened);
    Device other = std::move(device);
    // The moved-to object still reads through the mapping it took over.
    EXPECT_TRUE(other.read_config(0x2000));
  }
  EXPECT_EQ(sim.report().events(), (Events{"open", "map", "request", "request", "unmap", "close"}));
}

// A refuse entry names an operation and, after a colon, the errno to fail with; AttachRefused
// gives no number and still reports os error 5.
struct OpenFailureCase {
  const char* name;
  std::vector<std::string> refuse;
  std::string message;
  std::string cause;
  Events events;  // what the device saw: whatever was acquired is released, mapping first
};
void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.name; }

// Each step fails with every earlier step already held: a refused map only closes the node, a
// refused attach unmaps then closes, and a refused set-ID still shows both requests before unmap
// and close.
const OpenFailureCase kOpenFailureCases[] = {
    {"NodeRefused", {"open IPU device:13"}, "open IPU device: Permission denied (os error 13)",
     "Permission denied (os error 13)", {"open"}},
    {"MapRefused", {"map configuration BAR:12"}, "map configuration BAR: Cannot allocate memory (os error 12)",
     "Cannot allocate memory (os error 12)", {"open", "map", "close"}},
    {"AttachRefused", {"attach IPU"}, "attach IPU: Input/output error (os error 5)",
     "Input/output error (os error 5)", {"open", "map", "request", "unmap", "close"}},
    {"SetIdRefused", {"set IPU ID:22"}, "set IPU ID: Invalid argument (os error 22)",
     "Invalid argument (os error 22)", {"open", "map", "request", "request", "unmap", "close"}},
};

class DeviceOpenFailureTest : public testing::TestWithParam<OpenFailureCase> {};

TEST_P(DeviceOpenFailureTest, ReportsTheStepAndReleasesWhatWasAcquired) {
  const OpenFailureCase& c = GetParam();
  ScopedSim sim(SimOptions{.refuse = c.refuse});
  auto device = Device::open(sim.device());
  ASSERT_FALSE(device);
  // A failure at any step is the Io kind, its message prefixes the step name, and its only cause
  // is the OS text.
  EXPECT_EQ(device.error().kind(), DriverError::Kind::Io);
  EXPECT_EQ(device.error().message(), c.message);
  EXPECT_EQ(device.error().causes(), std::vector<std::string>{c.cause});
  EXPECT_EQ(sim.report().events(), c.events);
}

// Each instance is named after its case's name field instead of its index.
INSTANTIATE_TEST_SUITE_P(All, DeviceOpenFailureTest, testing::ValuesIn(kOpenFailureCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(DeviceOpen, MissingNodeIsNoSuchFile) {
  // A name inside an empty temporary directory, so the real open fails with ENOENT and no sim is
  // involved.
  qtest::TempDir dir;
  auto device = Device::open(dir.file("ipu0"));
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "open IPU device: No such file or directory (os error 2)");
  EXPECT_EQ(device.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

TEST(DeviceOpen, PathWithNulOpensNothing) {
  ScopedSim sim;
  // The part before the zero byte names the simulated node, so an open of the truncated text would reach it.
  const std::string path = sim.device() + std::string(1, '\0') + "x";
  auto device = Device::open(path);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "invalid device data: NUL in path");
  EXPECT_TRUE(device.error().causes().empty());
  // No report file exists, so the sim saw no system call at all: the path is rejected before any
  // open.
  EXPECT_FALSE(qtest::file_exists(sim.report_path()));
}

TEST(DeviceRegisters, ReadsWhatTheDeviceHoldsUpToTheLastWord) {
  // Preloads one ordinary register and 0x7FFFC, the last aligned word below the 0x80000-byte
  // region; offset 0 was never set and reads 0.
  ScopedSim sim(SimOptions{.registers = {{0x2000, 0x1F}, {0x7FFFC, 0xCAFEF00D}}});
  auto device = Device::open(sim.device());
  ASSERT_TRUE(device) << device.error().message();
  EXPECT_EQ(device->read_config(0x2000), 0x1Fu);
  EXPECT_EQ(device->read_config(0x7FFFC), 0xCAFEF00Du);
  EXPECT_EQ(device->read_config(0), 0u);
}

TEST(DeviceRegisters, WritesReachTheDevice) {
  ScopedSim sim;
  {
    auto device = Device::open(sim.device());
    ASSERT_TRUE(device) << device.error().message();
    // Writing 0xFFFFFFFF at the last word checks that both the full 32-bit value and the top of
    // the region reach the sim.
    ASSERT_TRUE(device->write_config(0x3044, 0x800));
    ASSERT_TRUE(device->write_config(0x7FFFC, 0xFFFFFFFF));
    EXPECT_EQ(device->read_config(0x3044), 0x800u);
  }
  qtest::SimReport report = sim.report();
  // The sim's final register state shows the writes, beyond what the Device reads back through its
  // own mapping.
  EXPECT_EQ(report.register_value(0x3044), 0x800u);
  EXPECT_EQ(report.register_value(0x7FFFC), 0xFFFFFFFFu);
}

// One rejected offset with its exact message; the offset prints in lowercase hex.
struct OffsetCase {
  const char* name;
  std::uint32_t offset;
  const char* message;
};
void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.name; }

// Valid offsets are multiples of 4 below 0x80000: 0x80000 is one past the end, 0x2002 and 0x7FFFE
// are misaligned, and the largest 32-bit value is refused too.
const OffsetCase kBadOffsets[] = {
    {"JustPastTheRegion", 0x80000, "invalid device data: configuration offset 0x80000"},
    {"Misaligned", 0x2002, "invalid device data: configuration offset 0x2002"},
    {"MisalignedInTheLastWord", 0x7FFFE, "invalid device data: configuration offset 0x7fffe"},
    {"Largest", 0xFFFFFFFF, "invalid device data: configuration offset 0xffffffff"},
};

class BadOffsetTest : public testing::TestWithParam<OffsetCase> {};

TEST_P(BadOffsetTest, FailsWithoutAnyAccess) {
  const OffsetCase& c = GetParam();
  ScopedSim sim;
  {
    auto device = Device::open(sim.device());
    ASSERT_TRUE(device) << device.error().message();
    // check_offset is static, so the rule needs no open device; read and write must then fail with
    // the same message.
    auto checked = Device::check_offset(c.offset);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.message);
    auto read = device->read_config(c.offset);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.message);
    auto written = device->write_config(c.offset, 0xFFFFFFFF);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), c.message);
    EXPECT_TRUE(written.error().causes().empty());
  }
  // An empty registers object shows that the refused write never reached the sim.
  EXPECT_EQ(sim.report().json()["registers"], nlohmann::json::object());
}

INSTANTIATE_TEST_SUITE_P(All, BadOffsetTest, testing::ValuesIn(kBadOffsets),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(DeviceRequests, PassTheIntegerOrTheAddress) {
  ScopedSim sim;
  {
    auto device = Device::open(sim.device());
    ASSERT_TRUE(device) << device.error().message();
    // ioctl_value hands 9 over as the argument itself, while ioctl_pointer hands over &id and the
    // sim records the 7 stored there.
    ASSERT_TRUE(device->ioctl_value(0xED22, 9, "stop monitoring"));
    std::uint32_t id = 7;
    ASSERT_TRUE(device->ioctl_pointer(0x4008ED2F, &id, "set secondary IPU ID"));
  }
  auto requests = sim.report().request_events();
  // There are four requests: the two from open, then these two, labelled in the report by the
  // operation names the caller passed.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2]["operation"], "stop monitoring");
  EXPECT_EQ(requests[2]["argument"], 9);
  EXPECT_EQ(requests[3]["operation"], "set secondary IPU ID");
  EXPECT_EQ(requests[3]["value"], 7);
}

TEST(DeviceRequests, RefusalIsTheIoErrorOfTheCallersOperation) {
  // The refuse entry names the label the caller passes to ioctl_value, and EBUSY comes back under
  // that same label.
  ScopedSim sim(SimOptions{.refuse = {"stop monitoring:16"}});
  auto device = Device::open(sim.device());
  ASSERT_TRUE(device) << device.error().message();
  auto sent = device->ioctl_value(0xED22, 0, "stop monitoring");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "stop monitoring: Device or resource busy (os error 16)");
  EXPECT_EQ(sent.error().causes(), std::vector<std::string>{"Device or resource busy (os error 16)"});
}

TEST(DeviceBuffers, AttachSendsIndexSizeAndAddressAndDetachPairsUp) {
  ScopedSim sim;
  // The buffer is declared outside the Device's scope, so its address stays valid through the
  // detach.
  std::vector<std::byte> buffer(4096);
  {
    auto device = Device::open(sim.device());
    ASSERT_TRUE(device) << device.error().message();
    ASSERT_TRUE(device->attach_buffer(3, buffer.data(), buffer.size()));
    // detach_buffer gives nothing back to check; the report's result 0 shows that the driver
    // accepted it.
    device->detach_buffer(3);
  }
  auto requests = sim.report().request_events();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2]["operation"], "attach host buffer");
  EXPECT_EQ(requests[2]["index"], 3);
  EXPECT_EQ(requests[2]["size"], 4096);
  EXPECT_EQ(requests[2]["address"], reinterpret_cast<std::uintptr_t>(buffer.data()));
  EXPECT_EQ(requests[3]["operation"], "detach host buffer");
  EXPECT_EQ(requests[3]["index"], 3);
  EXPECT_EQ(requests[3]["result"], 0);
}

TEST(DeviceBuffers, DetachOfAnIndexNeverAttachedReportsNothing) {
  ScopedSim sim;
  {
    auto device = Device::open(sim.device());
    ASSERT_TRUE(device) << device.error().message();
    device->detach_buffer(7);  // the driver refuses; the caller hears nothing
  }
  auto requests = sim.report().request_events();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2]["operation"], "detach host buffer");
  EXPECT_EQ(requests[2]["index"], 7);
  // A nonzero result shows the driver refused, even though detach_buffer passed nothing back to
  // the caller.
  EXPECT_NE(requests[2]["result"], 0);
}

TEST(DeviceBuffers, RefusedAttachIsAnIoError) {
  ScopedSim sim(SimOptions{.refuse = {"attach host buffer:12"}});
  std::vector<std::byte> buffer(64);
  auto device = Device::open(sim.device());
  ASSERT_TRUE(device) << device.error().message();
  auto attached = device->attach_buffer(0, buffer.data(), buffer.size());
  ASSERT_FALSE(attached);
  // The same message shape as every other refused request: the operation name, then the OS text.
  EXPECT_EQ(attached.error().message(), "attach host buffer: Cannot allocate memory (os error 12)");
}

struct BufferSizeCase {
  const char* name;
  // The size is 64-bit, so the cases can pass sizes that do not fit in 32 bits.
  std::uint64_t size;
  const char* message;
};
void PrintTo(const BufferSizeCase& c, std::ostream* os) { *os << c.name; }

const BufferSizeCase kBadBufferSizes[] = {
    // Its low 32 bits are 0: the size must be refused as too large, not as empty.
    {"FourGibibytes", 0x100000000, "invalid device data: host buffer too large"},
    {"Largest", std::numeric_limits<std::uint64_t>::max(), "invalid device data: host buffer too large"},
    {"Empty", 0, "invalid device data: empty host buffer"},
};

class BadBufferSizeTest : public testing::TestWithParam<BufferSizeCase> {};

TEST_P(BadBufferSizeTest, IsRefusedBeforeTheDriverHearsOfIt) {
  const BufferSizeCase& c = GetParam();
  ScopedSim sim;
  // One byte serves as the address for every size, since the size check fails before anything is
  // sent.
  std::byte byte{};
  {
    auto device = Device::open(sim.device());
    ASSERT_TRUE(device) << device.error().message();
    auto attached = device->attach_buffer(0, &byte, c.size);
    ASSERT_FALSE(attached);
    EXPECT_EQ(attached.error().message(), c.message);
  }
  // Only the two open-time requests appear, so no attach request was sent.
  EXPECT_EQ(sim.report().requests(), (Events{"attach IPU", "set IPU ID"}));
}

INSTANTIATE_TEST_SUITE_P(All, BadBufferSizeTest, testing::ValuesIn(kBadBufferSizes),
                         [](const auto& p) { return std::string(p.param.name); });

// Restores the calling thread's signal mask when a test ends.
class SignalMaskGuard {
 public:
  // SIG_SETMASK with a null new set only reads the mask, so this saves it without changing
  // anything.
  SignalMaskGuard() { pthread_sigmask(SIG_SETMASK, nullptr, &saved_); }
  // Puts the saved mask back even when an assertion ends the test early, so blocked signals don't
  // carry into later tests.
  ~SignalMaskGuard() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_{};
};

// Reads the thread's mask the same way, leaving it unchanged.
sigset_t current_mask() {
  sigset_t mask{};
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return mask;
}

TEST(BlockDeviceInterruptSignals, BlocksInterruptsAndTerminationRequests) {
  SignalMaskGuard guard;
  ASSERT_TRUE(block_device_interrupt_signals());
  const sigset_t mask = current_mask();
  // A single call must block all six signals.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM}) {
    EXPECT_EQ(sigismember(&mask, signal), 1) << "signal " << signal;
  }
}

TEST(BlockDeviceInterruptSignals, RefusedMaskIsAnIoErrorAndChangesNothing) {
  SignalMaskGuard guard;
  const sigset_t before = current_mask();
  // SIGINT must start unblocked; otherwise the check after the failure would prove nothing.
  ASSERT_EQ(sigismember(&before, SIGINT), 0);
  {
    // The sim makes the mask call fail with EINVAL.
    ScopedSim sim(SimOptions{.sigmask_errno = 22});
    auto blocked = block_device_interrupt_signals();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "block device interrupt signals: Invalid argument (os error 22)");
    EXPECT_EQ(blocked.error().causes(), std::vector<std::string>{"Invalid argument (os error 22)"});
  }
  const sigset_t after = current_mask();
  // A failed call leaves the mask as it was.
  EXPECT_EQ(sigismember(&after, SIGINT), 0);
}

}  // namespace
}  // namespace ipu_driver
