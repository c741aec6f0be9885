/*
 * Makes relocatable objects for linker tests. The assembly text is written into a TempDir and
 * assembled with `as --32`, which is looked up on PATH. The object's bytes are read back, and
 * e_machine is rewritten to 0xF8. Any failure is recorded with ADD_FAILURE, so the test fails but
 * keeps running, and the caller gets an empty or unpatched object.
 */
#include "qtest/assembler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "qtest/process.h"

namespace qtest {
namespace {

// The child is started without a PATH search, so look the program up here.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  // With no PATH set, only /usr/bin and /bin are searched.
  std::string_view directories = path != nullptr ? path : "/usr/bin:/bin";
  while (!directories.empty()) {
    const std::size_t colon = directories.find(':');
    const std::string_view directory = directories.substr(0, colon);
    // An empty entry stands for the current directory. An example is the middle of
    // "/bin::/usr/bin" or a leading colon.
    const std::string candidate = std::string(directory.empty() ? "." : directory) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // With no colon left, the last directory has just been tried.
    if (colon == std::string_view::npos) break;
    directories.remove_prefix(colon + 1);
  }
  // When no directory has an executable of that name, the bare name is returned unchanged.
  return name;
}

}  // namespace

std::vector<std::byte> assemble_kernel_object(const TempDir& dir, const std::string& name,
                                              std::string_view source) {
  const std::string source_path = dir.write(name + ".s", source);
  const std::string object_path = dir.file(name + ".o");
  const ProcessResult assembled = run_process({find_program("as"), "--32", "-o", object_path, source_path});
  if (assembled.status != 0) {
    ADD_FAILURE() << "as --32 failed for " << name << ":\n" << assembled.err;
    return {};
  }
  const std::string text = read_file(object_path);
  std::vector<std::byte> object(text.size());
  // Each char is copied into a std::byte one at a time, since the file text comes back as a
  // std::string.
  for (std::size_t i = 0; i < text.size(); ++i) object[i] = static_cast<std::byte>(text[i]);
  patch_machine_to_dedovozu(object);
  return object;
}

void patch_machine_to_dedovozu(std::vector<std::byte>& object) {
  // e_machine takes bytes 18 and 19, so at least 20 bytes are needed. A shorter buffer fails the
  // test and is left unchanged.
  if (object.size() < kElfMachineOffset + 2) {
    ADD_FAILURE() << "not an ELF object: " << object.size() << " bytes";
    return;
  }
  object[kElfMachineOffset] = static_cast<std::byte>(kDedovozuMachine);
  // The high byte is cleared because e_machine is stored little-endian in these x86 objects, and
  // 0xF8 fits in the low byte.
  object[kElfMachineOffset + 1] = std::byte{0};
}

}  // namespace qtest
