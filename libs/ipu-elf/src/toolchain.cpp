#include "ipu_elf/toolchain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "ipu_elf/child-command.h"

namespace ipu_elf {
namespace {

constexpr const char* kTarget = "ipu21";
constexpr const char* kOptimisationFlag = "-O2";
constexpr mode_t kNewDirectoryMode = 0777;  // before the process's file-creation mask
constexpr mode_t kNewFileMode = 0666;

class UniqueFd {
 public:
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool is_existing_directory(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// mkdir -p: makes the missing parents first. Another process creating a
// directory at the same time is fine; a non-directory in the way is the
// error of the mkdir that met it.
Result<void> create_directory_all(const std::filesystem::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), kNewDirectoryMode) == 0) return {};
  int error = errno;
  if (error != ENOENT) {
    if (is_existing_directory(path)) return {};
    return tl::unexpected(ElfError::io(error));
  }
  std::filesystem::path parent = path.parent_path();
  if (parent == path) return tl::unexpected(ElfError::io(error));
  if (auto made = create_directory_all(parent); !made) return made;
  if (::mkdir(path.c_str(), kNewDirectoryMode) == 0) return {};
  error = errno;  // before the check below can overwrite it
  if (is_existing_directory(path)) return {};
  return tl::unexpected(ElfError::io(error));
}

Result<UniqueFd> create_output_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
  if (fd < 0) return tl::unexpected(ElfError::io(errno));
  return UniqueFd(fd);
}

// Runs `command` with its standard output going into a newly created (or truncated) `output`.
Result<void> run_into_file(ChildCommand command, const std::filesystem::path& output, std::string_view display_name) {
  auto file = create_output_file(output);
  if (!file) return tl::unexpected(std::move(file.error()));
  command.standard_output = file->get();
  return run(command, display_name);
}

}  // namespace

Toolchain Toolchain::from_sdk(std::filesystem::path sdk_root) {
  std::filesystem::path bin = std::move(sdk_root) / "bin";
  return Toolchain{bin / "tilecc", bin / "tile-objdump", kTarget};
}

Result<KernelArtifact> Toolchain::compile(std::filesystem::path source, std::filesystem::path output_directory,
                                          const std::string& kernel_name, std::span<const std::string> flags) const {
  if (auto made = create_directory_all(output_directory); !made) return tl::unexpected(std::move(made.error()));
  // Joined as the platform joins paths: an absolute name replaces the directory.
  KernelArtifact artifact{(output_directory / (kernel_name + ".gp")).native(),
                          (output_directory / (kernel_name + ".o")).native(),
                          (output_directory / (kernel_name + ".json")).native()};

  ChildCommand compiler{tilecc, {"--target", target, kOptimisationFlag}, std::nullopt};
  compiler.arguments.insert(compiler.arguments.end(), flags.begin(), flags.end());
  compiler.arguments.insert(compiler.arguments.end(), {source.native(), "-o", artifact.gp});
  if (auto ran = run(compiler, "tilecc"); !ran) return tl::unexpected(std::move(ran.error()));

  ChildCommand extract{tile_objdump, {"extract", target, artifact.gp}, std::nullopt};
  if (auto ran = run_into_file(std::move(extract), artifact.object, "tile-objdump extract"); !ran) {
    return tl::unexpected(std::move(ran.error()));
  }
  ChildCommand metadata{tile_objdump, {"metadata", target, artifact.gp}, std::nullopt};
  if (auto ran = run_into_file(std::move(metadata), artifact.metadata, "tile-objdump metadata"); !ran) {
    return tl::unexpected(std::move(ran.error()));
  }
  // Only the check matters here; the caller inspects again for its summary.
  if (auto summary = artifact.inspect(); !summary) return tl::unexpected(std::move(summary.error()));
  return artifact;
}

}  // namespace ipu_elf
