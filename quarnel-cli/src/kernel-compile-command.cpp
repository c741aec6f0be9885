// kernel-compile: builds one tile kernel with the SDK's tools, then prints
// where its object and metadata went, the object's digest, its defined
// symbols and its relocation types, each line as soon as it is known.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "files.h"
#include "ipu_elf/kernel-artifact.h"
#include "ipu_elf/toolchain.h"
#include "utf8.h"

namespace quarnel {
namespace {

// The final file-name component of a path as the platform's path rules see
// it: empty and "." components are passed over, and a path that ends in ".."
// (or is only a root) has none.
std::string_view file_name(std::string_view path) {
  std::string_view last;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    if (!component.empty() && component != ".") last = component;
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return last == ".." ? std::string_view() : last;
}

// The file name without its last extension; a leading dot starts no extension.
std::string_view file_stem(std::string_view path) {
  std::string_view name = file_name(path);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string hex_text(const ipu_elf::Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::byte b : digest) {
    text += kDigits[std::to_integer<unsigned>(b) >> 4];
    text += kDigits[std::to_integer<unsigned>(b) & 0xF];
  }
  return text;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

std::string number_list(const std::vector<std::uint32_t>& numbers) {
  std::string text = "[";
  for (size_t i = 0; i < numbers.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(numbers[i]);
  return text + "]";
}

ipu_elf::Result<ipu_elf::KernelArtifact> compile(const Command::KernelCompile& command) {
  std::string name = command.name ? *command.name : lossy_utf8(file_stem(command.source));
  return ipu_elf::Toolchain::from_sdk(command.sdk).compile(command.source, command.output_directory, name,
                                                           command.flags);
}

}  // namespace

Result<void> run_kernel_compile(const Command::KernelCompile& command) {
  auto artifact = compile(command);
  if (!artifact) return tl::unexpected(RunError::from(artifact.error()));
  auto summary = artifact->inspect();
  if (!summary) return tl::unexpected(RunError::from(summary.error()));

  if (auto printed = print("object=" + display_path(artifact->object) + "\n"); !printed) return printed;
  if (auto printed = print("metadata=" + display_path(artifact->metadata) + "\n"); !printed) return printed;
  auto digest = artifact->digest();
  if (!digest) return tl::unexpected(RunError::from(digest.error()));
  if (auto printed = print("sha256=" + hex_text(*digest) + "\n"); !printed) return printed;
  if (auto printed = print("defined=" + joined(summary->defined_symbols) + "\n"); !printed) return printed;
  return print("relocations=" + number_list(summary->relocation_types) + "\n");
}

}  // namespace quarnel
