// Real relocatable objects for linker tests, made by the system's GNU
// assembler in 32-bit x86 mode and relabelled as Dedovozu objects. The
// assembler's relocation names stand for raw type numbers: with `.reloc`,
// R_386_NONE is type 0, R_386_32 1, R_386_PC32 2, R_386_GOT32 3, R_386_PLT32 4,
// R_386_COPY 5, R_386_GLOB_DAT 6, R_386_JUMP_SLOT 7, R_386_RELATIVE 8,
// R_386_GOTOFF 9, R_386_TLS_TPOFF 14, R_386_TLS_IE 15, R_386_TLS_GOTIE 16 and
// R_386_TLS_LE 17. The objects use REL entries, so addends are never explicit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qtest/temp-dir.h"

namespace qtest {

// Offset and value of e_machine in an ELF header.
inline constexpr std::size_t kElfMachineOffset = 18;
inline constexpr unsigned kDedovozuMachine = 0xF8;

// Assembles `source` with `as --32` into `dir`/`name`.o and returns the
// object's bytes with e_machine set to Dedovozu. Fails the calling test and
// returns no bytes when the assembler rejects the source.
std::vector<std::byte> assemble_kernel_object(const TempDir& dir, const std::string& name, std::string_view source);

// Sets e_machine of an ELF object to Dedovozu.
void patch_machine_to_dedovozu(std::vector<std::byte>& object);

}  // namespace qtest
