#include "qtest/assembler.h"

#include <gtest/gtest.h>

#include "qtest/process.h"

namespace qtest {

std::vector<std::byte> assemble_kernel_object(const TempDir& dir, const std::string& name,
                                              std::string_view source) {
  const std::string source_path = dir.write(name + ".s", source);
  const std::string object_path = dir.file(name + ".o");
  const ProcessResult assembled = run_process({"as", "--32", "-o", object_path, source_path});
  if (assembled.status != 0) {
    ADD_FAILURE() << "as --32 failed for " << name << ":\n" << assembled.err;
    return {};
  }
  const std::string text = read_file(object_path);
  std::vector<std::byte> object(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) object[i] = static_cast<std::byte>(text[i]);
  patch_machine_to_dedovozu(object);
  return object;
}

void patch_machine_to_dedovozu(std::vector<std::byte>& object) {
  if (object.size() < kElfMachineOffset + 2) {
    ADD_FAILURE() << "not an ELF object: " << object.size() << " bytes";
    return;
  }
  object[kElfMachineOffset] = static_cast<std::byte>(kDedovozuMachine);
  object[kElfMachineOffset + 1] = std::byte{0};
}

}  // namespace qtest
