// load: reads and verifies a package, a bootloader and a configuration image,
// then resets one IPU, replays the configuration, loads every tile image and
// starts the application. Every input is read before the device is touched,
// and from then on no signal can cut the sequence short.
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "commands.h"
#include "files.h"
#include "ipu_driver/device.h"
#include "ipu_driver/hsp-registers.h"
#include "ipu_driver/loader.h"
#include "ipu_package/application.h"

namespace quarnel {
namespace {

// How long the started application is given before the confirmation.
constexpr std::chrono::milliseconds kStartupSettle{100};
// The mark that starts the loaded application.
constexpr std::uint32_t kStartMark = 1;

Result<ipu_package::Application> read_package(const Path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(RunError::system(errno));
  auto application = ipu_package::Application::read(ipu_package::UniqueFd(fd));
  if (!application) return tl::unexpected(RunError::from(application.error()));
  return std::move(*application);
}

// Resets the device, configures it and loads the application; the loader
// lives only for its load.
Result<void> load_onto(const ipu_driver::Device& device, const ipu_package::Application& application,
                       std::span<const std::byte> bootloader, std::span<const std::byte> configuration,
                       std::uint32_t final_mark) {
  if (auto reset = device.initialize(); !reset) return tl::unexpected(RunError::from(reset.error()));
  if (auto replayed = device.replay_configuration(configuration); !replayed) {
    return tl::unexpected(RunError::from(replayed.error()));
  }
  auto loader = ipu_driver::Loader::create(device, bootloader);
  if (!loader) return tl::unexpected(RunError::from(loader.error()));
  if (auto loaded = loader->load(application, final_mark); !loaded) {
    return tl::unexpected(RunError::from(loaded.error()));
  }
  return {};
}

// Starts the loaded application: the host control value once more, then the start mark.
Result<void> start(const ipu_driver::Device& device) {
  if (auto written = device.write_config(ipu_driver::hsp::kHostControl, ipu_driver::hsp::kHostControlLoad); !written) {
    return tl::unexpected(RunError::from(written.error()));
  }
  if (auto marked = device.set_mark(kStartMark); !marked) return tl::unexpected(RunError::from(marked.error()));
  std::this_thread::sleep_for(kStartupSettle);
  return {};
}

}  // namespace

Result<void> run_load(const Command::Load& command) {
  auto application = read_package(command.package);
  if (!application) return tl::unexpected(std::move(application.error()));
  auto bootloader = read_file(command.bootloader);
  if (!bootloader) return tl::unexpected(std::move(bootloader.error()));
  auto configuration = read_file(command.configuration);
  if (!configuration) return tl::unexpected(std::move(configuration.error()));

  // For the rest of the process, signals stay pending: a load is never left half done.
  if (auto blocked = ipu_driver::block_device_interrupt_signals(); !blocked) {
    return tl::unexpected(RunError::from(blocked.error()));
  }
  auto device = ipu_driver::Device::open(command.device);
  if (!device) return tl::unexpected(RunError::from(device.error()));
  if (auto loaded = load_onto(*device, *application, *bootloader, *configuration, command.final_mark); !loaded) {
    return loaded;
  }
  if (auto started = start(*device); !started) return started;
  return print("tiles=" + std::to_string(application->tiles.size()) + " directLoad=PASS\n");
}

}  // namespace quarnel
