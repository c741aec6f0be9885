/*
 * Tests how Loader::create picks the bootloader out of an executable and how install_bootloader
 * streams it to the simulated device. The take cases say which load segment counts as the
 * bootloader and how it is padded. The install cases check the streamed bytes, the drain points,
 * the exact register writes and the two autoloader starts. Each device lives in an inner scope so
 * it is closed before the simulator's report is read.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ipu_driver/loader.h"
#include "qtest/elf-builder.h"
#include "qtest/ipu-sim.h"
#include "qtest/load-fixtures.h"

namespace ipu_driver {
namespace {

using qtest::ScopedSim;
using qtest::SegmentSpec;
using qtest::SimOptions;
using Bytes = std::vector<std::byte>;

// A memory size of 0 leaves it to the builder to use the file size.
SegmentSpec load_segment(std::uint64_t address, Bytes contents, std::uint64_t memory_size = 0) {
  return SegmentSpec{.virtual_address = address, .memory_size = memory_size, .contents = std::move(contents)};
}

// An executable with these load segments; those listed in `empty` get a
// memory size of 0 (the builder otherwise takes the file size).
Bytes elf_with(std::vector<SegmentSpec> segments, std::vector<std::size_t> empty = {}) {
  qtest::ElfBuilder builder;
  builder.file_type(qtest::elf::kTypeExec);
  for (auto& segment : segments) builder.add_segment(std::move(segment));
  // Indices count the segments in the order they were added, so 1 names the second segment.
  for (std::size_t index : empty) builder.program_header(index, qtest::SegmentField::kMemsz, 0);
  return builder.build();
}

// Pads with zero bytes up to size, or truncates when the image is already longer.
Bytes padded(Bytes image, std::size_t size) {
  image.resize(size);
  return image;
}

// A case expects either an image or an error message; causes stays empty except where the error
// wraps another.
struct TakeCase {
  const char* name;
  Bytes file;
  std::optional<Bytes> image;  // the padded image, or
  std::string error;           // the failure's message
  std::vector<std::string> causes = {};
};
// gtest prints a parameter through this, so failures show only the case name.
void PrintTo(const TakeCase& c, std::ostream* os) { *os << c.name; }

// 4096 bytes is the largest bootloader taken; one byte more is refused, as the cases below show.
const Bytes kFull = qtest::bootloader_image(4096);

// Only segments at 0x4C000 with file bytes count, and their file bytes are padded to the next
// multiple of 1024: 1 byte becomes 1024, 1500 becomes 2048, and 4096 stays as it is.
const TakeCase kTakeCases[] = {
    {"OneByteIsPaddedToAKilobyte", elf_with({load_segment(0x4C000, {std::byte{0xAB}})}),
     padded({std::byte{0xAB}}, 1024), ""},
    {"FourKilobytesAreTakenAsTheyAre", elf_with({load_segment(0x4C000, kFull)}), kFull, ""},
    {"JustOverFourKilobytes", elf_with({load_segment(0x4C000, qtest::bootloader_image(4097))}), std::nullopt,
     "invalid device data: bootloader exceeds descriptor area"},
    {"OnlyTheFileBytesOfALargerSegment", elf_with({load_segment(0x4C000, qtest::bootloader_image(1500), 0x3000)}),
     padded(qtest::bootloader_image(1500), 2048), ""},
    // Other addresses and empty segments at the bootloader's address are not the bootloader.
    {"OthersIgnored",
     elf_with({load_segment(0x4C004, qtest::bootloader_image(8)), load_segment(0x4C000, Bytes(16)),
               load_segment(0x4C000, qtest::bootloader_image(1024)), load_segment(0x60000, Bytes(8))},
              {1}),
     qtest::bootloader_image(1024), ""},
    {"NoSegmentAtTheAddress", elf_with({load_segment(0x4C004, qtest::bootloader_image(8))}), std::nullopt,
     "invalid device data: missing bootloader segment"},
    {"NoSegmentsAtAll", elf_with({}), std::nullopt, "invalid device data: missing bootloader segment"},
    {"TwoSegmentsAtTheAddress",
     elf_with({load_segment(0x4C000, qtest::bootloader_image(8)), load_segment(0x4C000, qtest::bootloader_image(8))}),
     std::nullopt, "invalid device data: multiple bootloader load segments"},
    // A second one is refused even when the first was too long: the segments are examined first.
    {"DuplicateBeforeLength",
     elf_with({load_segment(0x4C000, qtest::bootloader_image(5000)), load_segment(0x4C000, Bytes(4))}),
     std::nullopt, "invalid device data: multiple bootloader load segments"},
    {"SegmentWithoutFileBytes", elf_with({load_segment(0x4C000, {}, 0x400)}), std::nullopt,
     "invalid device data: empty bootloader segment"},
    {"NotAnObjectFile", qtest::bytes_of("not an object file"), std::nullopt,
     "ELF error: Invalid ELF header size or alignment", {"Invalid ELF header size or alignment"}},
};

class TakeBootloaderTest : public testing::TestWithParam<TakeCase> {};

// A case with an image checks the padded bytes, and a case without one checks the failure's
// message and causes.
TEST_P(TakeBootloaderTest, TakesTheOneSegmentAtTheBootloaderAddress) {
  const TakeCase& c = GetParam();
  ScopedSim sim;
  auto device = Device::open(sim.device());
  ASSERT_TRUE(device) << device.error().message();
  auto loader = Loader::create(*device, c.file);
  if (c.image) {
    ASSERT_TRUE(loader) << loader.error().message();
    EXPECT_EQ(Bytes(loader->bootloader().begin(), loader->bootloader().end()), *c.image);
  } else {
    ASSERT_FALSE(loader);
    EXPECT_EQ(loader.error().message(), c.error);
    EXPECT_EQ(loader.error().causes(), c.causes);
  }
}

// Case names become test names, so each one must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(All, TakeBootloaderTest, testing::ValuesIn(kTakeCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Moving the segment's file offset past the end of the file makes the ELF reader fail, and the
// failure keeps the Elf kind.
TEST(TakeBootloader, SegmentDataOutsideTheFileIsAnElfError) {
  qtest::ElfBuilder builder;
  builder.file_type(qtest::elf::kTypeExec);
  builder.add_segment(load_segment(0x4C000, qtest::bootloader_image(64)));
  // Sets the file offset of program header 0 to 0x100000.
  builder.program_header(0, qtest::SegmentField::kOffset, 0x100000);
  ScopedSim sim;
  auto device = Device::open(sim.device());
  ASSERT_TRUE(device) << device.error().message();
  auto loader = Loader::create(*device, builder.build());
  ASSERT_FALSE(loader);
  EXPECT_EQ(loader.error().kind(), DriverError::Kind::Elf);
  EXPECT_EQ(loader.error().message(), "ELF error: Invalid ELF segment size or offset");
}

// The setup and control values are the exact words the device must see, given here instead of
// being computed.
struct InstallCase {
  const char* name;
  std::size_t image_bytes;  // before padding
  std::uint64_t tiles;
  std::uint32_t first_setup;
  std::uint32_t second_setup;
  std::uint32_t second_control;
};
void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

// The worked values: the first control value is always 0x0010013F.
const InstallCase kInstallCases[] = {
    {"OneKilobyte64Tiles", 1000, 64, 0x02000400, 0x0209C001, 0x00007F3F},
    {"TwoKilobytes1472Tiles", 2048, 1472, 0x02000800, 0x0209C002, 0x000B7F3F},
    {"ThreeKilobytes2048Tiles", 2049, 2048, 0x02000C00, 0x0209C003, 0x000FFF3F},
    {"FourKilobytesOneTile", 4096, 1, 0x02001000, 0x0209C004, 0x0000013F},
};

class InstallBootloaderTest : public testing::TestWithParam<InstallCase> {};

TEST_P(InstallBootloaderTest, StreamsEveryWordThenRunsBothPhases) {
  const InstallCase& c = GetParam();
  const Bytes image = qtest::bootloader_image(c.image_bytes);
  // Rounds up to a whole KiB; 2049 bytes become 3072.
  const std::size_t padded_bytes = (c.image_bytes + 1023) / 1024 * 1024;
  ScopedSim sim;
  {
    auto device = Device::open(sim.device());
    ASSERT_TRUE(device) << device.error().message();
    auto loader = Loader::create(*device, qtest::bootloader_file(image));
    ASSERT_TRUE(loader) << loader.error().message();
    auto installed = loader->install_bootloader(c.tiles);
    ASSERT_TRUE(installed) << installed.error().message();
  }
  qtest::SimReport report = sim.report();
  EXPECT_EQ(report.bootloader_image(), padded(image, padded_bytes));
  std::vector<std::size_t> drains;
  // One drain is expected every 32 words; a padded 1024 bytes is 256 words, which gives drains at
  // 32, 64 and so on up to 256.
  for (std::size_t words = 32; words <= padded_bytes / 4; words += 32) drains.push_back(words);
  EXPECT_EQ(report.json()["bootloader"]["drains"], nlohmann::json(drains));

  // Nothing but the stream comes before the first setup value.
  using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // Each pair is (offset, value). Control 0 comes first, then the first setup, the fixed first
  // control, the second setup and the control derived from the tile count.
  EXPECT_EQ(report.writes(), (Writes{{0x2068, 0},
                                     {0x206C, c.first_setup},
                                     {0x2068, 0x0010013F},
                                     {0x206C, c.second_setup},
                                     {0x2068, c.second_control}}));
  // Only the autoloader start events are compared, and each must be marked completed.
  nlohmann::json starts = nlohmann::json::array();
  for (const auto& event : report.json()["events"]) {
    if (event["event"] == "autoloader start") starts.push_back(event);
  }
  EXPECT_EQ(starts, nlohmann::json::parse(R"([
    {"event": "autoloader start", "control": )" + std::to_string(0x0010013F) + R"(, "setup": )" +
                                          std::to_string(c.first_setup) + R"(, "completed": true},
    {"event": "autoloader start", "control": )" + std::to_string(c.second_control) + R"(, "setup": )" +
                                          std::to_string(c.second_setup) + R"(, "completed": true}])"));
  // The simulator must report no faults.
  EXPECT_EQ(report.json()["faults"], nlohmann::json::array());
}

INSTANTIATE_TEST_SUITE_P(All, InstallBootloaderTest, testing::ValuesIn(kInstallCases),
                         [](const auto& p) { return std::string(p.param.name); });

// autoloader_starts limits how many starts the simulator completes: 0 leaves the first phase stuck
// and 1 leaves the second.
TEST(InstallBootloader, EitherPhaseThatNeverFinishesTimesOut) {
  for (std::uint64_t finished : {0u, 1u}) {
    SCOPED_TRACE(finished);
    // fast_clock is set so these timeouts pass quickly.
    ScopedSim sim(SimOptions{.autoloader_starts = finished, .fast_clock = true});
    {
      auto device = Device::open(sim.device());
      ASSERT_TRUE(device) << device.error().message();
      auto loader = Loader::create(*device, qtest::bootloader_file(qtest::bootloader_image(1024)));
      ASSERT_TRUE(loader) << loader.error().message();
      auto installed = loader->install_bootloader(64);
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().kind(), DriverError::Kind::Timeout);
      EXPECT_EQ(installed.error().message(), "device timeout: hardware autoloader");
    }
    // The installation ends with the phase that did not finish.
    EXPECT_EQ(sim.report().writes().size(), 3 + 2 * finished);
  }
}

}  // namespace
}  // namespace ipu_driver
