// Writes 32-bit x86 assembly for a large link input: SECTIONS text sections
// f0 .. f<SECTIONS-1>, each defining a global symbol of its own name, and
// RELOCATIONS 32-bit relocations spread evenly over them. Relocation j of
// section i refers to section (i + 1 + j * 7) mod SECTIONS, so everything is
// reachable from f0 and references jump around the whole input.
//
// The relocations use `.reloc` with R_386_PLT32, raw type 4: a 32-bit field
// for the system's own linker once e_machine is set to Dedovozu, and a plain
// 32-bit reference to a defined symbol for the host linker.
//
// With --sliding it writes instead a Dedovozu object whose relocation
// sections slide over one table of records: SECTIONS REL sections, each
// starting one record after the last and covering WINDOW records. Reading
// every section on its own costs SECTIONS * WINDOW records; the object holds
// about SECTIONS + WINDOW.
//
//   link-bench-input SECTIONS RELOCATIONS > input.s
//   link-bench-input --sliding SECTIONS WINDOW > object.o
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qtest/sliding-relocations.h"

namespace {

constexpr unsigned long kStride = 7;

bool parse_count(const char* text, unsigned long& value) {
  char* end = nullptr;
  value = std::strtoul(text, &end, 10);
  return end != text && *end == '\0' && value > 0;
}

void write_section(std::FILE* out, unsigned long index, unsigned long sections, unsigned long relocations) {
  std::fprintf(out, "  .section .text.f%lu,\"ax\",@progbits\n  .p2align 2\n  .globl f%lu\nf%lu:\n", index, index,
               index);
  for (unsigned long j = 0; j < relocations; ++j) {
    std::fprintf(out, "  .reloc ., R_386_PLT32, f%lu\n  .long 0\n", (index + 1 + j * kStride) % sections);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool sliding = argc > 1 && std::strcmp(argv[1], "--sliding") == 0;
  if (sliding) {
    --argc;
    ++argv;
  }
  unsigned long sections = 0;
  unsigned long count = 0;
  if (argc != 3 || !parse_count(argv[1], sections) || !parse_count(argv[2], count)) {
    std::fprintf(stderr, "usage: link-bench-input SECTIONS RELOCATIONS\n"
                         "       link-bench-input --sliding SECTIONS WINDOW\n");
    return 2;
  }
  if (sliding) {
    const std::vector<std::byte> object = qtest::sliding_relocations(sections, count, 1);
    if (std::fwrite(object.data(), 1, object.size(), stdout) != object.size()) return 1;
  } else {
    for (unsigned long i = 0; i < sections; ++i) {
      // The remainder goes to the first sections, one each.
      write_section(stdout, i, sections, count / sections + (i < count % sections ? 1 : 0));
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
