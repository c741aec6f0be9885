// The package reader on arbitrary bytes, fed through an in-memory file as its
// API takes a stream. What it accepts must survive the writer unchanged: read,
// write, read again gives the same application, and every tile's image can be
// cut out of it. A few hundred bytes of list pointers can legitimately declare
// millions of empty elements (the traversal budget allows 8,388,608 words),
// each of which the model holds: a message is measured first, and one that
// declares more than kLargestModel elements is skipped, as building its model
// only measures the machine's memory; one of more than kLargestRoundTrip is
// checked for its tiles only, not round-tripped, so two more copies of it do
// not turn the fuzzer's memory limit into the finding.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "application.capnp.h"
#include "fuzz-support.h"
#include "ipu_package/application.h"
#include "message-decoding.h"
#include "message-stream.h"

namespace {

using quarnel_fuzz::require;

namespace schema = ipu_package::application_capnp;

// List elements in the whole application.
constexpr std::size_t kLargestRoundTrip = std::size_t{1} << 16;
constexpr std::size_t kLargestModel = std::size_t{1} << 19;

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

// The list elements the package's message declares, counted in the order the
// reader decodes them, and no further than just past kLargestModel. Where the
// message breaks, the reader stops too, having built at most what was counted.
std::size_t declared_elements(const ipu_package::UniqueFd& file) {
  auto segments = ipu_package::detail::read_message(reopen(file).get());
  if (!segments) return 0;
  ipu_package::detail::PackageMessageReader message(std::move(*segments));
  std::size_t count = 0;
  const auto over = [&count](std::size_t elements) {
    count += elements;
    return count > kLargestModel;
  };
  const auto bindings_over = [&over](capnp::List<schema::Binding>::Reader bindings) {
    if (over(bindings.size())) return true;
    for (schema::Binding::Reader binding : bindings) {
      if (over(binding.getShape().size() + binding.getSlices().size())) return true;
    }
    return false;
  };
  try {
    schema::Application::Reader root = message.getRoot<schema::Application>();
    // Each list is taken once: every pointer followed charges the traversal
    // budget again, and a walk that ran out before the reader would undercount.
    if (over(root.getBlobs().size())) return count;
    capnp::List<schema::TileImage>::Reader tiles = root.getTiles();
    if (over(tiles.size())) return count;
    for (schema::TileImage::Reader tile : tiles) {
      if (over(tile.getSegments().size())) return count;
    }
    if (bindings_over(root.getInputs()) || bindings_over(root.getOutputs()) || bindings_over(root.getWeights())) {
      return count;
    }
    schema::HostExchange::Reader exchange = root.getHostExchange();
    capnp::List<schema::HostCall>::Reader calls = exchange.getCalls();
    if (over(exchange.getPages().size() + exchange.getAttachOrder().size() + calls.size())) return count;
    for (schema::HostCall::Reader call : calls) {
      if (over(call.getInputs().size() + call.getOutputs().size())) return count;
    }
    over(root.getEntryPoints().size());
  } catch (const kj::Exception&) {
  }
  return count;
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
  ipu_package::UniqueFd file = memory_file();
  write_all(file.get(), quarnel_fuzz::input_bytes(data, size));
  const std::size_t elements = declared_elements(file);
  if (elements > kLargestModel) return -1;
  auto application = ipu_package::Application::read(reopen(file));
  if (!application) {
    require(!application.error().message().empty(), "an error has a text");
    static_cast<void>(application.error().causes());
    return 0;
  }
  // Read whole, the model holds exactly what the message declares.
  if (elements <= kLargestRoundTrip) check_round_trip(*application);
  for (const ipu_package::TileImage& tile : application->tiles) {
    if (auto image = application->tile_image(tile.physical_tile); image) quarnel_fuzz::touch(*image);
  }
  return 0;
}
