// Stand-in kernel compiler:
//   tilecc --target <target> [<flag>...] <source> -o <output.gp>
// Compiles one kernel source (README.md) into a tile program holding a
// Dedovozu kernel object and its metadata. Bad source gets a diagnostic on
// standard error and exit status 1; a malformed command line exits with 2.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "elf-object.h"
#include "io.h"
#include "kernel-source.h"
#include "stand-in.h"
#include "tile-program.h"

namespace {

using qtest::sdk::Binding;

constexpr int kCompileFailure = 1;
constexpr int kUsageFailure = 2;
constexpr const char* kSupportedTarget = "ipu21";

struct Invocation {
  std::string target;
  std::vector<std::string> flags;
  std::string source;
  std::string output;
};

[[noreturn]] void fail(int status, const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(status);
}

// Expects exactly `--target T [FLAG...] SOURCE -o OUTPUT`. The last three arguments are fixed, and
// everything between the target and them is a flag. For example, `--target ipu21 -O2 k.src -o
// k.gp` has 6 args, so flags span args[2..3) = {"-O2"}, the source is args[3] and the output is
// args[5]. With exactly 5 args the flag list is empty.
Invocation parse_arguments(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 5 || args[0] != "--target" || args[args.size() - 2] != "-o") {
    fail(kUsageFailure, "usage: tilecc --target TARGET [FLAG...] SOURCE -o OUTPUT");
  }
  Invocation invocation{args[1], {args.begin() + 2, args.end() - 3}, args[args.size() - 3], args.back()};
  // A well-formed command line naming another target exits with status 1, not the usage status 2.
  if (invocation.target != kSupportedTarget) {
    fail(kCompileFailure, "tilecc: error: unknown target '" + invocation.target + "'");
  }
  // Any flag without a leading dash is rejected, which catches a second source file placed before
  // the real one.
  for (const std::string& flag : invocation.flags) {
    if (!flag.starts_with('-')) fail(kCompileFailure, "tilecc: error: unexpected input '" + flag + "'");
  }
  return invocation;
}

// The final return only runs for a value outside the three enumerators.
const char* binding_name(Binding binding) {
  switch (binding) {
    case Binding::kLocal:
      return "local";
    case Binding::kGlobal:
      return "global";
    case Binding::kWeak:
      return "weak";
  }
  return "";
}

// ordered_json keeps keys in insertion order, so the output is stable. A symbol counts as defined
// when its section index is non-negative. The dump indents by 2, leaves non-ASCII text unescaped,
// and replaces invalid UTF-8 instead of throwing.
std::string metadata_json(const qtest::sdk::Kernel& kernel, const Invocation& invocation, const std::string& name) {
  nlohmann::ordered_json sections = nlohmann::ordered_json::array();
  for (const auto& section : kernel.sections) sections.push_back({{"name", section.name}, {"size", section.size}});
  nlohmann::ordered_json symbols = nlohmann::ordered_json::array();
  for (const auto& symbol : kernel.symbols) {
    symbols.push_back({{"name", symbol.name}, {"binding", binding_name(symbol.binding)}, {"defined", symbol.section >= 0}});
  }
  nlohmann::ordered_json metadata = {{"kernel", name},       {"target", invocation.target}, {"flags", invocation.flags},
                                     {"sections", sections}, {"symbols", symbols}};
  return metadata.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before argument parsing, so command lines that parse_arguments later rejects still reach
  // it.
  qtest::sdk::record_call(argc, argv);
  qtest::sdk::apply_ending_fault(qtest::sdk::fault_for("tilecc"));
  Invocation invocation = parse_arguments(argc, argv);

  auto source = qtest::sdk::read_whole(invocation.source);
  if (!source) fail(kCompileFailure, "tilecc: error: cannot read '" + invocation.source + "': " + std::strerror(errno));
  auto parsed = qtest::sdk::parse_kernel_source(*source);
  // parse_kernel_source returns either a SourceError or a Kernel. An error is reported as
  // `source:line: error: message`.
  if (auto* error = std::get_if<qtest::sdk::SourceError>(&parsed)) {
    fail(kCompileFailure, invocation.source + ":" + std::to_string(error->line) + ": error: " + error->message);
  }
  const auto& kernel = std::get<qtest::sdk::Kernel>(parsed);
  std::filesystem::path source_path(invocation.source);
  // The object gets the full file name and the metadata gets its stem. For example,
  // "kernels/add.src" gives "add.src" and "add".
  qtest::sdk::TileProgram program{invocation.target,
                                  qtest::sdk::write_elf_object(kernel, source_path.filename().native()),
                                  metadata_json(kernel, invocation, source_path.stem().native())};
  // The output file is only written once compilation has succeeded.
  if (!qtest::sdk::write_whole(invocation.output, qtest::sdk::encode_tile_program(program))) {
    fail(kCompileFailure, "tilecc: error: cannot write '" + invocation.output + "': " + std::strerror(errno));
  }
  return 0;
}
