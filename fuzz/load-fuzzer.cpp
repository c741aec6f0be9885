// A whole load on the simulated IPU, as the load command runs it: the device
// opened and reset, a configuration image replayed, the bootloader taken and
// installed, and every tile of an application framed into the transport and
// handed over batch by batch, then the execute sentinel and the final mark.
// The input (see load-input.h) chooses the application (64 or 128 tiles, or
// one off, from a few segment templates), the configuration entries, the
// bootloader's length, the final mark and the device's faults: a refused
// request, withheld acknowledgements, a reset response, CCSR's first value.
//
// Each run opens its own device, as the simulator takes its settings when
// the node is opened. Withheld answers make the host's timeouts pass at once,
// so no run waits on a clock. After the device is released its report must
// show that:
//   - the device found nothing out of place in what it was handed;
//   - a load that succeeded streamed the padded bootloader and gave every
//     tile exactly its image, in the batch and slot of its list position;
//   - once the transport was registered, whatever happened next, the host
//     detached it before unmapping it, every exchange block is back at its
//     operational control word and CCSR holds what it held before the load.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz-support.h"
#include "ipu_driver/device.h"
#include "ipu_driver/loader.h"
#include "load-input.h"
#include "qtest/ipu-sim.h"
#include "qtest/load-fixtures.h"
#include "qtest/temp-dir.h"

namespace {

using quarnel_fuzz::LoadInput;
using quarnel_fuzz::require;

constexpr std::size_t kBatchTiles = 64;
constexpr std::size_t kFramePayload = 992;
constexpr std::size_t kBootloaderBlock = 1024;
constexpr std::uint32_t kCcsrOffset = 0x2000;
// Blocks 0-7 go back to 0x2, blocks 8-15 to 0x0020820A.
constexpr std::uint32_t kLowOperational = 0x2;
constexpr std::uint32_t kHighOperational = 0x0020820A;
// The only fault that is the host's timing rather than its data.
constexpr std::string_view kLostAccesses = "host register accesses were lost";

std::uint32_t exchange_block(std::uint32_t block) {
  return block < 8 ? 0x5404 + 0x400 * block : 0x1B804 + 0x400 * (block - 8);
}

ipu_package::Segment segment_of(const quarnel_fuzz::SegmentInput& in) {
  return {in.address, in.memory_size, in.blob, in.blob_offset, in.file_size, 0};
}

ipu_package::Application application_of(const LoadInput& input) {
  ipu_package::Application application;
  // Digests are not looked at by the loader; the blobs are pushed as they are.
  application.blobs.push_back({{}, input.blob});
  application.blobs.push_back({{}, std::vector<std::byte>(input.zero_blob)});
  const std::size_t tiles = input.tiles();
  for (std::size_t position = 0; position < tiles; ++position) {
    ipu_package::TileImage tile;
    const auto step = static_cast<std::uint32_t>(input.step);  // wraps: a negative step counts down
    tile.physical_tile = input.first_tile + static_cast<std::uint32_t>(position) * step;
    const auto& segments = input.templates[position / (std::size_t{input.run} + 1) % input.templates.size()];
    for (const auto& segment : segments) tile.segments.push_back(segment_of(segment));
    application.tiles.push_back(std::move(tile));
  }
  for (const auto& [position, physical] : input.overrides) {
    if (position < tiles) application.tiles[position].physical_tile = physical;
  }
  application.entry_points.push_back({"main", 0});
  return application;
}

qtest::SimOptions sim_options(const LoadInput& input) {
  qtest::SimOptions options;
  options.fast_clock = true;
  if (input.refuse) {
    const auto& refusable = quarnel_fuzz::kRefusable;
    if (*input.refuse < std::size(refusable)) options.refuse.emplace_back(refusable[*input.refuse]);
  }
  if (input.mark_acks) options.mark_acks = *input.mark_acks;
  if (input.autoloader_starts) options.autoloader_starts = *input.autoloader_starts;
  options.reset_word = input.reset_word;
  if (input.ccsr) options.registers.emplace_back(kCcsrOffset, *input.ccsr);
  return options;
}

struct Outcome {
  bool loaded = false;
  std::string stopped_at;  // the step that failed, empty when the load succeeded
};

Outcome stopped(const char* step, const ipu_driver::DriverError& error) {
  require(!error.message().empty(), "an error has a text");
  static_cast<void>(error.causes());
  return {false, step};
}

// The load command's device steps, up to the end of the load.
Outcome run_load(const std::string& device_path, const LoadInput& input, const ipu_package::Application& application) {
  auto device = ipu_driver::Device::open(device_path);
  if (!device) return stopped("open", device.error());
  if (auto reset = device->initialize(); !reset) return stopped("initialize", reset.error());
  std::vector<std::byte> configuration = qtest::configuration_image(input.configuration);
  if (input.cut_configuration) configuration.pop_back();
  if (auto replayed = device->replay_configuration(configuration); !replayed) {
    return stopped("replay", replayed.error());
  }
  auto loader =
      ipu_driver::Loader::create(*device, qtest::bootloader_file(qtest::bootloader_image(input.bootloader_length())));
  if (!loader) return stopped("bootloader", loader.error());
  auto loaded = loader->load(application, input.final_mark);
  if (!loaded) return stopped("load", loaded.error());
  return {true, ""};
}

bool transport_attached(const qtest::SimReport& report) {
  for (const auto& request : report.request_events()) {
    if (request["operation"] == "attach host buffer" && request["result"] == 0) return true;
  }
  return false;
}

// CCSR as the load found it: its value at opening, then the replay's writes.
std::uint32_t ccsr_before_load(const LoadInput& input) {
  std::uint32_t ccsr = input.ccsr.value_or(0);
  for (const auto& [offset, value] : input.configuration) {
    if (offset == kCcsrOffset) ccsr = value;
  }
  return ccsr;
}

// The device was streamed the bootloader padded with zeros to whole KiB.
void check_bootloader_streamed(const qtest::SimReport& report, const LoadInput& input) {
  std::vector<std::byte> padded = qtest::bootloader_image(input.bootloader_length());
  padded.resize((padded.size() + kBootloaderBlock - 1) / kBootloaderBlock * kBootloaderBlock);
  require(report.bootloader_image() == padded, "the device was streamed the padded bootloader");
}

void check_every_tile_received(const qtest::SimReport& report, const ipu_package::Application& application) {
  const auto& received = report.json()["tiles"];
  require(received.size() == application.tiles.size(), "every tile was received once");
  for (std::size_t position = 0; position < application.tiles.size(); ++position) {
    const std::uint32_t physical = application.tiles[position].physical_tile;
    auto image = application.tile_image(physical);
    require(image.has_value(), "a loaded tile has an image");
    const auto& tile = received[std::to_string(physical)];
    require(tile.is_object(), "a loaded tile was received");
    require(tile["sha256"] == qtest::received_digest(*image), "a tile received exactly its image");
    require(tile["frames"] == (image->size() + kFramePayload - 1) / kFramePayload,
            "a tile took the frames its image needs");
    require(tile["batch"] == position / kBatchTiles && tile["slot"] == position % kBatchTiles,
            "a tile was handed over in the batch and slot of its list position");
  }
}

// The host asks the driver to let go of the transport before unmapping it;
// whether the driver agrees is the driver's affair.
void check_device_restored(const qtest::SimReport& report, const LoadInput& input) {
  bool detached = false;
  for (const auto& event : report.json()["events"]) {
    if (event["event"] == "request" && event["operation"] == "detach host buffer") detached = true;
    if (event["event"] == "unmap host buffer") require(detached, "the transport was detached before it was unmapped");
  }
  for (std::uint32_t block = 0; block < 16; ++block) {
    require(report.register_value(exchange_block(block)) == (block < 8 ? kLowOperational : kHighOperational),
            "every exchange block is operational again after the load");
  }
  require(report.register_value(kCcsrOffset) == ccsr_before_load(input), "CCSR is as the load found it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const LoadInput input = quarnel_fuzz::decode_load_input(quarnel_fuzz::input_bytes(data, size));
  const ipu_package::Application application = application_of(input);
  qtest::ScopedSim sim(sim_options(input));
  const Outcome outcome = run_load(sim.device(), input, application);
  if (outcome.stopped_at == "open") return 0;  // no device, no report

  require(qtest::file_exists(sim.report_path()), "the released device wrote its report");
  const qtest::SimReport report = sim.report();
  for (const auto& fault : report.json()["faults"]) {
    require(fault == kLostAccesses, "the device found nothing out of place in what it was handed");
  }
  if (outcome.loaded) {
    check_bootloader_streamed(report, input);
    check_every_tile_received(report, application);
  }
  if (transport_attached(report)) check_device_restored(report, input);
  return 0;
}
