// Writes a bootloader object file and a configuration image for trying
// `quarnel load` on the simulated IPU.
//
//   load-inputs BOOTLOADER CONFIGURATION
#include <cstdio>
#include <fstream>
#include <span>
#include <vector>

#include "qtest/load-fixtures.h"

namespace {

constexpr std::size_t kBootloaderBytes = 2000;
// CCSR with the two streaming bits set, so the load visibly clears and restores them.
const std::vector<std::pair<std::uint32_t, std::uint32_t>> kConfiguration = {{0x2000, 0x406}};

bool write(const char* path, std::span<const std::byte> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: load-inputs BOOTLOADER CONFIGURATION\n");
    return 2;
  }
  if (!write(argv[1], qtest::bootloader_file(qtest::bootloader_image(kBootloaderBytes))) ||
      !write(argv[2], qtest::configuration_image(kConfiguration))) {
    std::fprintf(stderr, "load-inputs: cannot write the files\n");
    return 1;
  }
  return 0;
}
