// Stand-in object tool:
//   tile-objdump extract <target> <program.gp>    the kernel object, to standard output
//   tile-objdump metadata <target> <program.gp>   the kernel's metadata (JSON), to standard output
// A program that cannot be read, is not a tile program or was built for
// another target gives exit status 1; a malformed command line exits with 2.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "io.h"
#include "stand-in.h"
#include "tile-program.h"

namespace {

using qtest::sdk::Fault;
using qtest::sdk::FaultAction;

constexpr int kToolFailure = 1;
constexpr int kUsageFailure = 2;
constexpr size_t kMachineOffset = 18;  // e_machine in the ELF file header

[[noreturn]] void fail(int status, const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(status);
}

// The object as an extract fault wants it: another machine, or cut short.
std::string apply_object_fault(std::string object, const std::optional<Fault>& fault) {
  if (!fault) return object;
  if (fault->action == FaultAction::kMachine && object.size() >= kMachineOffset + 2) {
    object[kMachineOffset] = static_cast<char>(fault->value);
    object[kMachineOffset + 1] = static_cast<char>(fault->value >> 8);
  }
  if (fault->action == FaultAction::kTruncate && fault->value < object.size()) object.resize(fault->value);
  return object;
}

}  // namespace

int main(int argc, char** argv) {
  qtest::sdk::record_call(argc, argv);
  std::string command = argc == 4 ? argv[1] : "";
  if (command != "extract" && command != "metadata") {
    fail(kUsageFailure, "usage: tile-objdump extract|metadata TARGET PROGRAM");
  }
  auto fault = qtest::sdk::fault_for(command);
  qtest::sdk::apply_ending_fault(fault);

  std::string target = argv[2];
  std::string path = argv[3];
  auto bytes = qtest::sdk::read_whole(path);
  if (!bytes) fail(kToolFailure, "tile-objdump: error: cannot read '" + path + "': " + std::strerror(errno));
  auto program = qtest::sdk::decode_tile_program(*bytes);
  if (!program) fail(kToolFailure, "tile-objdump: error: '" + path + "' is not a tile program");
  if (program->target != target) {
    fail(kToolFailure, "tile-objdump: error: '" + path + "' was built for '" + program->target + "', not '" + target + "'");
  }
  std::string output = command == "extract" ? apply_object_fault(std::move(program->object), fault)
                                            : std::move(program->metadata);
  if (!qtest::sdk::write_all(STDOUT_FILENO, output)) {
    fail(kToolFailure, std::string("tile-objdump: error: cannot write the output: ") + std::strerror(errno));
  }
  return 0;
}
