// Objects made by the host's own binutils from assembly text, so readers are
// also tested against files that no code of ours wrote. Tests skip when the
// tools are not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qtest {

// The full path of `name` found on PATH, or nothing.
std::optional<std::string> find_program(std::string_view name);

// Assembles `source` with `as` and `as_flags` (for example "--32") in a fresh
// temporary directory, then, when `objcopy_flags` is not empty, rewrites the
// object with `objcopy` and those flags. Throws std::runtime_error when a tool
// is missing or fails (with its standard error in the message).
std::vector<std::byte> assemble(std::string_view source, const std::vector<std::string>& as_flags,
                                const std::vector<std::string>& objcopy_flags = {});

// Sets e_machine (bytes 18 and 19, little-endian) of an ELF file in place.
void set_machine(std::span<std::byte> elf, std::uint16_t machine);

}  // namespace qtest
