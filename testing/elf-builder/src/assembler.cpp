/*
 * Assembles source text with the system `as` and returns the object file's bytes. When objcopy
 * flags are given, the object is first rewritten in place by `objcopy`. Both tools are looked up
 * on PATH the way a shell does. The source and the object live in a TempDir that exists only for
 * the call. set_machine separately patches the machine field of an ELF image the caller already
 * holds.
 */
#include "qtest/assembler.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "qtest/process.h"
#include "qtest/temp-dir.h"

namespace qtest {
namespace {

// e_machine sits at byte 18 in both the 32- and 64-bit file headers, so no class check is needed.
constexpr std::size_t kMachineOffset = 18;

// Puts the resolved path in front as argv[0]. A missing tool or a nonzero exit status throws, and
// the tool's error output is carried in the message. On success the tool's standard output is
// returned.
std::string run_tool(const std::string& tool, std::vector<std::string> arguments) {
  auto path = find_program(tool);
  if (!path) throw std::runtime_error(tool + " is not installed");
  arguments.insert(arguments.begin(), *path);
  ProcessResult result = run_process(arguments);
  if (result.status != 0) throw std::runtime_error(tool + " failed: " + result.err);
  return result.out;
}

}  // namespace

// Tries each PATH entry from left to right and returns the first candidate that access() reports
// executable. An empty entry means the current directory, so "/a::/b" tries /a, then ., then /b.
// An unset PATH falls back to /usr/bin:/bin, while a set but empty PATH finds nothing.
std::optional<std::string> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view directories = path != nullptr ? path : "/usr/bin:/bin";
  while (!directories.empty()) {
    std::size_t colon = directories.find(':');
    std::string directory(directories.substr(0, colon));
    // npos marks the last entry, and leaving nothing behind ends the loop.
    directories = colon == std::string_view::npos ? std::string_view() : directories.substr(colon + 1);
    std::string candidate = (directory.empty() ? "." : directory) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::vector<std::byte> assemble(std::string_view source, const std::vector<std::string>& as_flags,
                                const std::vector<std::string>& objcopy_flags) {
  TempDir dir;
  std::string input = dir.write("input.s", source);
  std::string object = dir.file("input.o");
  std::vector<std::string> arguments = as_flags;
  arguments.insert(arguments.end(), {"-o", object, input});
  run_tool("as", arguments);
  // With only the object named, objcopy rewrites that file in place, so the read below sees its
  // output.
  if (!objcopy_flags.empty()) {
    std::vector<std::string> copy_arguments = objcopy_flags;
    copy_arguments.push_back(object);
    run_tool("objcopy", copy_arguments);
  }
  std::string bytes = read_file(object);
  std::vector<std::byte> out(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<std::byte>(bytes[i]);
  return out;
}

// The value is written low byte first.
void set_machine(std::span<std::byte> elf, std::uint16_t machine) {
  if (elf.size() < kMachineOffset + 2) throw std::runtime_error("not an ELF file");
  elf[kMachineOffset] = static_cast<std::byte>(machine & 0xFF);
  elf[kMachineOffset + 1] = static_cast<std::byte>(machine >> 8);
}

}  // namespace qtest
