// Measures the loader's own host-side work for 2048 tiles on the simulated
// IPU, against the floor of what any load must do: create and populate the
// transport, copy every frame's bytes into it once, and fill it with the
// execute sentinel. Prints the benchmark's one line.
//
// The simulator runs in this process and its device works on a thread of its
// own, so the loading thread's CPU time leaves the device's own work out. Two
// of the simulated device's costs still land on the loading thread, and the
// simulator measures both as they happen, so they are taken out:
//   - every host access to a traced register page traps: the CPU time from
//     entering the fault handler to leaving the trap handler (the fault's
//     delivery and the final return stay in, a few microseconds an access);
//   - the waits sleep between polls at the period the control sequences fix:
//     the CPU time spent inside each sleep (the polls' register reads and
//     clock readings stay in).
// What remains is the loader's own work: validation, framing, the batch
// tables, the tail zeroing, the sentinel fill, mapping the transport, and
// the register writes themselves.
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
#include "ipu_driver/tile-frames.h"
#include "qtest/ipu-sim.h"
#include "qtest/load-fixtures.h"
#include "qtest/temp-dir.h"

namespace {

constexpr std::size_t kTiles = 2048;
constexpr std::uint32_t kImageBytes = 16692;  // what the runtime fixture gives every tile
constexpr int kRuns = 5;

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "load-bench: %s\n", what.c_str());
  std::exit(1);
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

// The floor: the transport mapped and populated, every tile's frames copied
// in once (from frames made beforehand), the execute sentinel filled, the
// transport unmapped.
double floor_seconds() {
  static const std::vector<std::byte> frames =
      ipu_driver::frame_tile(0, qtest::bootloader_image(kImageBytes)).value();
  const double began = thread_seconds();
  void* mapping = ::mmap(nullptr, ipu_driver::transport::kBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (mapping == MAP_FAILED) fail("cannot map the floor's transport");
  auto* transport = static_cast<std::byte*>(mapping);
  for (std::size_t batch = 0; batch < kTiles / ipu_driver::transport::kBatchTiles; ++batch) {
    for (std::size_t slot = 0; slot < ipu_driver::transport::kBatchTiles; ++slot) {
      std::memcpy(transport + ipu_driver::transport::kFirstFrameOffset + slot * frames.size(), frames.data(),
                  frames.size());
    }
  }
  std::memset(transport, 0xFF, ipu_driver::transport::kBytes);
  ::munmap(mapping, ipu_driver::transport::kBytes);
  return thread_seconds() - began;
}

// The loading thread's CPU time for one load, less the simulator's share.
double load_seconds(const ipu_package::Application& app, const std::vector<std::byte>& bootloader,
                    const std::string& device_path) {
  auto device = ipu_driver::Device::open(device_path);
  if (!device) fail(device.error().message());
  auto loader = ipu_driver::Loader::create(*device, bootloader);
  if (!loader) fail(loader.error().message());
  const std::uint64_t traps = qtest_ipu_sim_trap_cpu_ns();
  const std::uint64_t sleeps = qtest_ipu_sim_sleep_cpu_ns();
  const double began = thread_seconds();
  auto loaded = loader->load(app, 0);
  const double took = thread_seconds() - began;
  if (!loaded) fail(loaded.error().message());
  return took - static_cast<double>(qtest_ipu_sim_trap_cpu_ns() - traps) * 1e-9 -
         static_cast<double>(qtest_ipu_sim_sleep_cpu_ns() - sleeps) * 1e-9;
}

}  // namespace

int main() {
  qtest::TempDir dir;
  const std::string device = dir.file("ipu0");
  ::setenv(qtest::sim_variable::kDevice, device.c_str(), 1);
  ::unsetenv(qtest::sim_variable::kReport);

  const ipu_package::Application app = application();
  const std::vector<std::byte> bootloader = qtest::bootloader_file(qtest::bootloader_image(2048));
  double best_load = 0;
  double best_floor = 0;
  for (int run = 0; run < kRuns; ++run) {
    const double load = load_seconds(app, bootloader, device);
    const double floor = floor_seconds();
    if (run == 0 || load < best_load) best_load = load;
    if (run == 0 || floor < best_floor) best_floor = floor;
  }
  std::printf("load: %.1f ms of the loader's own host-side work for %zu tiles vs load floor %.1f ms: ratio %.2f\n",
              best_load * 1e3, kTiles, best_floor * 1e3, best_load / best_floor);
  return 0;
}
