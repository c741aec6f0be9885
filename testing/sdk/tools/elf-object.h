// Lays a parsed kernel out as a Dedovozu relocatable object (ELF32,
// little-endian, machine 0xF8, the shared test ELF builder's defaults) with a
// symbol table and one REL or RELA section per section that has relocations.
#pragma once

#include <string>
#include <string_view>

#include "kernel-source.h"

namespace qtest::sdk {

// `file_name` becomes the object's FILE symbol.
std::string write_elf_object(const Kernel& kernel, std::string_view file_name);

}  // namespace qtest::sdk
