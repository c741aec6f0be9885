// package-inspect: reads a package completely (every check of the package
// reader) and prints one line summarising what it holds.
#include <fcntl.h>

#include <cerrno>
#include <string>

#include "commands.h"
#include "files.h"
#include "ipu_package/application.h"

namespace quarnel {
namespace {

// Builds one line of space-separated key=value pairs that ends in a line feed. uncompressedBytes
// is the sum of the byte lengths the blobs hold, so blobs of 10 and 30 bytes give
// uncompressedBytes=40.
std::string summary(const ipu_package::Application& application) {
  std::uint64_t uncompressed = 0;
  for (const ipu_package::Blob& blob : application.blobs) uncompressed += blob.bytes.size();
  return "compiler=" + application.compiler_version + " tiles=" + std::to_string(application.tiles.size()) +
         " blobs=" + std::to_string(application.blobs.size()) + " uncompressedBytes=" + std::to_string(uncompressed) +
         " inputs=" + std::to_string(application.inputs.size()) + " outputs=" +
         std::to_string(application.outputs.size()) + " weights=" + std::to_string(application.weights.size()) +
         " entries=" + std::to_string(application.entry_points.size()) + "\n";
}

}  // namespace

Result<void> run_package_inspect(const Command::PackageInspect& command) {
  // A failure to open is reported as the system error for errno, before any package check runs.
  int fd = ::open(command.package.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(RunError::system(errno));
  ipu_package::Result<ipu_package::Application> application = ipu_package::Application::read(ipu_package::UniqueFd(fd));
  // Package errors pass up with their message and causes unchanged.
  if (!application) return tl::unexpected(RunError::from(application.error()));
  // Output comes only after the whole read has succeeded, and print's result becomes the run's
  // result.
  return print(summary(*application));
}

}  // namespace quarnel
