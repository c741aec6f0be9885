// The package reader on arbitrary bytes, fed through an in-memory file as its
// API takes a stream. What it accepts must survive the writer unchanged: read,
// write, read again gives the same application, and every tile's image can be
// cut out of it. A few hundred bytes of list pointers can legitimately decode
// to millions of empty elements (the traversal budget allows 8,388,608 words);
// such an application is checked for its tiles only, not round-tripped, so two
// more copies of it do not turn the fuzzer's memory limit into the finding.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz-support.h"
#include "ipu_package/application.h"

namespace {

using quarnel_fuzz::require;

constexpr std::size_t kLargestRoundTrip = 1 << 16;  // list elements in the whole application

std::size_t slice_count(const std::vector<ipu_package::Binding>& bindings) {
  std::size_t count = bindings.size();
  for (const auto& binding : bindings) count += binding.shape.size() + binding.slices.size();
  return count;
}

std::size_t element_count(const ipu_package::Application& application) {
  std::size_t count = application.blobs.size() + application.tiles.size() + application.entry_points.size();
  for (const auto& tile : application.tiles) count += tile.segments.size();
  count += slice_count(application.inputs) + slice_count(application.outputs) + slice_count(application.weights);
  const ipu_package::HostExchange& exchange = application.host_exchange;
  count += exchange.pages.size() + exchange.attach_order.size() + exchange.calls.size();
  for (const auto& call : exchange.calls) count += call.inputs.size() + call.outputs.size();
  return count;
}

ipu_package::UniqueFd memory_file() {
  ipu_package::UniqueFd fd(::memfd_create("package", MFD_CLOEXEC));
  require(fd.valid(), "an in-memory file can be made");
  return fd;
}

void write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    require(written > 0, "the in-memory file takes the input");
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

// A fresh descriptor of `file`, positioned at its start, for the reader to own.
ipu_package::UniqueFd reopen(const ipu_package::UniqueFd& file) {
  const std::string path = "/proc/self/fd/" + std::to_string(file.get());
  ipu_package::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  require(fd.valid(), "the in-memory file can be opened again");
  return fd;
}

ipu_package::Result<ipu_package::Application> read_from(std::span<const std::byte> bytes) {
  ipu_package::UniqueFd file = memory_file();
  write_all(file.get(), bytes);
  return ipu_package::Application::read(reopen(file));
}

void check_round_trip(const ipu_package::Application& application) {
  ipu_package::UniqueFd file = memory_file();
  ipu_package::UniqueFd writer(::dup(file.get()));
  require(writer.valid(), "the in-memory file can be duplicated");
  auto written = application.write(std::move(writer));
  require(written.has_value(), "an application the reader accepted can be written");
  auto again = ipu_package::Application::read(reopen(file));
  require(again.has_value(), "a written package reads back");
  require(*again == application, "a package reads back as the application written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto application = read_from(quarnel_fuzz::input_bytes(data, size));
  if (!application) {
    require(!application.error().message().empty(), "an error has a text");
    static_cast<void>(application.error().causes());
    return 0;
  }
  if (element_count(*application) <= kLargestRoundTrip) check_round_trip(*application);
  for (const ipu_package::TileImage& tile : application->tiles) {
    if (auto image = application->tile_image(tile.physical_tile); image) quarnel_fuzz::touch(*image);
  }
  return 0;
}
