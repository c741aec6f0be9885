// package-runtime-fixture: links one kernel object at the secondary-loader
// address and packages it as the same single-segment image on every tile,
// a test package for the loader.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "commands.h"
#include "files.h"
#include "ipu_elf/link.h"
#include "ipu_package/application.h"
#include "utf8.h"

namespace quarnel {
namespace {

constexpr std::uint32_t kImageBase = 0x4C014;  // where the secondary loader starts tiles
constexpr const char* kEntrySymbol = "quarnel_start";
constexpr std::uint32_t kCommandAddress = 0;
constexpr std::uint32_t kDiagnosticAddress = 0x52020;
constexpr std::uint32_t kSegmentMemorySize = 0x4134;  // 16692 bytes, whatever the image size
constexpr std::uint32_t kSegmentFlags = 5;
constexpr const char* kEntryPointName = "worker-gang-test";

// Every tile gets the same image; the segment's file size is the image
// length, saturated so that an image beyond 32 bits fails validation
// instead of wrapping to a small size. The list is built on its own, so that
// when memory runs out part-way, unwinding frees what was built before the
// failure is reported.
std::vector<ipu_package::TileImage> fixture_tiles(const ipu_elf::LinkedImage& image, std::uint64_t blob,
                                                  std::uint64_t blob_size, std::uint32_t tiles) {
  std::uint32_t file_size =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(blob_size, std::numeric_limits<std::uint32_t>::max()));
  ipu_package::Segment segment{image.base, kSegmentMemorySize, blob, 0, file_size, kSegmentFlags};
  std::vector<ipu_package::TileImage> list;
  list.reserve(tiles);
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    list.push_back(ipu_package::TileImage{tile, image.entry, kCommandAddress, kDiagnosticAddress, {segment}});
  }
  return list;
}

std::string summary_line(const Command::PackageRuntimeFixture& command, std::size_t linked_bytes,
                         std::size_t blobs) {
  return "tiles=" + std::to_string(command.tiles) + " linkedBytes=" + std::to_string(linked_bytes) +
         " blobs=" + std::to_string(blobs) + " output=" + display_path(command.output) + "\n";
}

}  // namespace

Result<void> run_package_runtime_fixture(const Command::PackageRuntimeFixture& command) {
  Result<std::vector<std::byte>> object = read_file(command.object);
  if (!object) return tl::unexpected(std::move(object.error()));
  std::vector<std::vector<std::byte>> objects;
  objects.push_back(std::move(*object));
  ipu_elf::LinkOptions options;
  options.image_base = kImageBase;
  options.entry_symbol = kEntrySymbol;
  ipu_elf::Result<ipu_elf::LinkedImage> image = ipu_elf::link(objects, options);
  if (!image) return tl::unexpected(RunError::from(image.error()));

  ipu_package::Application application;
  std::uint64_t blob = application.add_blob(std::move(image->bytes));
  try {
    application.tiles = fixture_tiles(*image, blob, application.blobs[blob].bytes.size(), command.tiles);
  } catch (const std::bad_alloc&) {
    // One tile image per tile is kept in memory; a count beyond it is refused.
    return tl::unexpected(RunError::system(ENOMEM));
  }
  application.entry_points.push_back(ipu_package::EntryPoint{kEntryPointName, 0});

  // Created before the application is validated: a refused application leaves an empty file.
  int fd = ::open(command.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(RunError::system(errno));
  ipu_package::Result<void> written = application.write(ipu_package::UniqueFd(fd));
  if (!written) return tl::unexpected(RunError::from(written.error()));
  return print(summary_line(command, application.blobs[blob].bytes.size(), application.blobs.size()));
}

}  // namespace quarnel
