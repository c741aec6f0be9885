// Measures the host side of loading 2048 tiles onto the simulated IPU, and
// the memory floor of the same work: filling and copying as many transport
// bytes as the load does. Prints the benchmark's one line.
//
// The simulator runs in this process; the device's own work happens on its
// thread, so the host side is the loading thread's CPU time, which leaves
// out the time the loader sleeps waiting for the device.
//
//   load-bench
#include <sys/mman.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ipu_driver/loader.h"
#include "qtest/ipu-sim-variables.h"
#include "qtest/load-fixtures.h"
#include "qtest/temp-dir.h"

namespace {

constexpr std::size_t kTiles = 2048;
constexpr std::size_t kBatchTiles = 64;
constexpr std::uint32_t kImageBytes = 16692;  // what the runtime fixture gives every tile
constexpr std::size_t kFrameBytes = 1024;
constexpr std::size_t kFramePayload = 992;
constexpr std::size_t kTransportBytes = 0x2842000;
constexpr int kRuns = 5;

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The runtime fixture's shape: every tile the same image at 0x4C014.
ipu_package::Application application() {
  ipu_package::Application app;
  app.add_blob(qtest::bootloader_image(kImageBytes));
  for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
    app.tiles.push_back({tile, 0, 0, 0x52020, {{0x4C014, kImageBytes, 0, 0, kImageBytes, 5}}});
  }
  return app;
}

// The load's memory traffic at its floor: the transport zero-filled when made
// and before each batch, filled once more with the execute sentinel, and
// every tile's frames copied in.
double floor_seconds(std::byte* transport) {
  const std::size_t framed = (kImageBytes + kFramePayload - 1) / kFramePayload * kFrameBytes;
  static std::vector<std::byte> frames(framed, std::byte{0x11});
  const double began = thread_seconds();
  std::memset(transport, 0, kTransportBytes);
  for (std::size_t batch = 0; batch < kTiles / kBatchTiles; ++batch) {
    std::memset(transport, 0, kTransportBytes);
    for (std::size_t slot = 0; slot < kBatchTiles; ++slot) {
      std::memcpy(transport + 0x1000 + slot * framed, frames.data(), framed);
    }
  }
  std::memset(transport, 0xFF, kTransportBytes);
  return thread_seconds() - began;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "load-bench: %s\n", what.c_str());
  std::exit(1);
}

double load_seconds(const ipu_package::Application& app, const std::vector<std::byte>& bootloader,
                    const std::string& device_path) {
  auto device = ipu_driver::Device::open(device_path);
  if (!device) fail(device.error().message());
  auto loader = ipu_driver::Loader::create(*device, bootloader);
  if (!loader) fail(loader.error().message());
  const double began = thread_seconds();
  auto loaded = loader->load(app, 0);
  const double took = thread_seconds() - began;
  if (!loaded) fail(loaded.error().message());
  return took;
}

}  // namespace

int main() {
  qtest::TempDir dir;
  const std::string device = dir.file("ipu0");
  ::setenv(qtest::sim_variable::kDevice, device.c_str(), 1);
  ::unsetenv(qtest::sim_variable::kReport);

  const ipu_package::Application app = application();
  const std::vector<std::byte> bootloader = qtest::bootloader_file(qtest::bootloader_image(2048));
  void* mapping = ::mmap(nullptr, kTransportBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                         -1, 0);
  if (mapping == MAP_FAILED) fail("cannot map the floor's buffer");

  double best_load = 0;
  double best_floor = 0;
  for (int run = 0; run < kRuns; ++run) {
    const double load = load_seconds(app, bootloader, device);
    const double floor = floor_seconds(static_cast<std::byte*>(mapping));
    if (run == 0 || load < best_load) best_load = load;
    if (run == 0 || floor < best_floor) best_floor = floor;
  }
  std::printf("load: %.1f ms host-side for %zu tiles vs memory floor %.1f ms: ratio %.2f\n", best_load * 1e3, kTiles,
              best_floor * 1e3, best_load / best_floor);
  return 0;
}
