// Links objects made by the real assembler and checks the image against bytes
// worked out by hand from the assembly below.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_elf/link.h"
#include "qtest/assembler.h"

namespace {

// .text.main is kept as the entry's section; .text.unused is unreachable, so
// its relocation against an undefined name is never looked at.
constexpr const char* kMainSource = R"(
  .section .text.main,"ax",@progbits
  .p2align 2
  .globl main
main:
  .reloc ., R_386_PLT32, helper
  .long 0x11223344
  .reloc ., R_386_GOTOFF, table
  .long 0xffffffff
  .reloc ., R_386_GLOB_DAT, buffer
  .short 0x7777
  .reloc ., R_386_PC32, LIMIT
  .short 0
  .reloc ., R_386_COPY, helper
  .quad 0
  .section .text.unused,"ax",@progbits
unused:
  .reloc ., R_386_PLT32, missing
  .long 0
  .data
  .p2align 3
  .globl table
table:
  .long 1, 2
)";

constexpr const char* kHelperSource = R"(
  .text
  .p2align 4
  .globl helper
helper:
  .byte 0xc3
inner:
  .reloc ., R_386_TLS_LE, table
  .long 0xaaaaaaaa
  .reloc ., R_386_RELATIVE, message
  .long 0
  .bss
  .p2align 2
  .globl buffer
buffer:
  .zero 16
)";

constexpr const char* kMessageSource = R"(
  .section .rodata,"a",@progbits
  .p2align 2
  .globl message
message:
  .ascii "hi!\0"
  .text
  .globl spare
spare:
  .reloc ., R_386_PLT32, nowhere
  .long 0
)";

// Assembled as 32-bit x86, whose R_386_* relocation names stand for the raw
// type numbers (R_386_PC32 2, R_386_PLT32 4, R_386_COPY 5, R_386_GLOB_DAT 6,
// R_386_RELATIVE 8, R_386_GOTOFF 9, R_386_TLS_LE 17), then relabelled as a
// Dedovozu object. The entries are REL, so no addend is explicit.
std::vector<std::byte> kernel_object(std::string_view source) {
  std::vector<std::byte> object = qtest::assemble(source, {"--32"});
  qtest::set_machine(object, 0xF8);
  return object;
}

std::vector<std::byte> bytes(std::initializer_list<unsigned> values) {
  std::vector<std::byte> out;
  for (unsigned v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

TEST(LinkAssembled, ImageOfThreeAssembledObjects) {
  const std::vector<std::vector<std::byte>> objects = {
      kernel_object(kMainSource),
      kernel_object(kHelperSource),
      kernel_object(kMessageSource),
  };
  ipu_elf::LinkOptions options;
  options.image_base = 0x4C000;
  options.entry_symbol = "main";
  options.externals = {{"LIMIT", 0x1234}};

  auto image = ipu_elf::link(objects, options);
  ASSERT_TRUE(image.has_value()) << image.error().message();

  // Layout: main.o .data (align 8) at 0, main.o .text.main (align 4) at 8,
  // helper.o .text (align 16) at 0x20, helper.o .bss (align 4) at 0x2c,
  // message.o .rodata (align 4) at 0x3c; 0x40 bytes in all.
  // table = 0x4c000, main = 0x4c008, helper = 0x4c020, inner = 0x4c021,
  // buffer = 0x4c02c, message = 0x4c03c.
  const std::vector<std::byte> want = bytes({
      0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // table
      0x20, 0xc0, 0x04, 0x00,                          // type 4: helper; the REL bytes 0x11223344 are no addend
      0x00, 0xf0, 0xf0, 0xff,                          // type 9: table is 0 words from the base, other bits kept
      0x0b, 0x00,                                      // type 6: buffer is 0x2c bytes = 0xb words from the base
      0x34, 0x12,                                      // type 2: LIMIT from the externals
      0x20, 0xc0, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,  // type 5: helper as 8 bytes
      0x00, 0x00, 0x00, 0x00,                          // alignment gap before helper.o .text
      0xc3,                                            // helper
      0x00, 0xc0, 0xa4, 0xaa,                          // type 17: table in the low 21 bits of 0xaaaaaaaa
      0x0f, 0x30, 0x01, 0x00,                          // type 8: message / 4 = 0x1300f
      0x00, 0x00, 0x00,                                // alignment gap before .bss
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // buffer
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
      0x68, 0x69, 0x21, 0x00,                          // message
  });
  EXPECT_EQ(image->bytes, want);
  EXPECT_EQ(image->base, 0x4C000u);
  EXPECT_EQ(image->entry, 0x4C008u);
  const ipu_elf::SymbolTable want_symbols = {
      {"LIMIT", 0x1234},     {"buffer", 0x4C02C}, {"helper", 0x4C020}, {"inner", 0x4C021},
      {"main", 0x4C008},     {"message", 0x4C03C}, {"table", 0x4C000},
  };
  EXPECT_EQ(image->symbols, want_symbols);
}

}  // namespace
