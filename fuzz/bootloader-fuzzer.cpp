// Taking the bootloader out of an arbitrary bootloader file. The Loader binds
// an opened device, so the target opens the simulated IPU, linked in, once;
// taking the bootloader touches no register, so every input meets the same
// device. An accepted image is whole 1 KiB blocks, at most four of them.
#include <cstddef>
#include <cstdint>

#include "fuzz-support.h"
#include "ipu_driver/device.h"
#include "ipu_driver/loader.h"
#include "qtest/ipu-sim.h"

namespace {

using quarnel_fuzz::require;

const ipu_driver::Device& simulated_device() {
  static qtest::ScopedSim sim;
  static const ipu_driver::Device device = [] {
    auto opened = ipu_driver::Device::open(sim.device());
    require(opened.has_value(), "the simulated IPU opens");
    return std::move(*opened);
  }();
  return device;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static_cast<void>(simulated_device());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto loader = ipu_driver::Loader::create(simulated_device(), quarnel_fuzz::input_bytes(data, size));
  if (!loader) {
    require(!loader.error().message().empty(), "an error has a text");
    static_cast<void>(loader.error().causes());
    return 0;
  }
  const std::size_t length = loader->bootloader().size();
  require(length % ipu_driver::kBootloaderBlockBytes == 0, "the image is whole blocks");
  require(length >= ipu_driver::kBootloaderBlockBytes && length <= ipu_driver::kBootloaderMaxBytes,
          "the image is one to four blocks");
  quarnel_fuzz::touch(loader->bootloader());
  return 0;
}
