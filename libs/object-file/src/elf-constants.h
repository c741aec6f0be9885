// The ELF numbers the reader interprets, with the record sizes of each class.
#pragma once

#include <cstddef>
#include <cstdint>

namespace object_file::detail {

// Section types read from sh_type. REL, RELA and the CREL value map to relocation formats, and
// NOBITS sections read as having no file bytes.
inline constexpr std::uint32_t kShtNull = 0;
inline constexpr std::uint32_t kShtProgbits = 1;
inline constexpr std::uint32_t kShtSymtab = 2;
inline constexpr std::uint32_t kShtStrtab = 3;
inline constexpr std::uint32_t kShtRela = 4;
inline constexpr std::uint32_t kShtHash = 5;
inline constexpr std::uint32_t kShtDynamic = 6;
inline constexpr std::uint32_t kShtNote = 7;
inline constexpr std::uint32_t kShtNobits = 8;
inline constexpr std::uint32_t kShtRel = 9;
inline constexpr std::uint32_t kShtDynsym = 11;
inline constexpr std::uint32_t kShtGroup = 17;
inline constexpr std::uint32_t kShtSymtabShndx = 18;
inline constexpr std::uint32_t kShtRelr = 19;
inline constexpr std::uint32_t kShtCrel = 0x40000014;

// Bit masks tested against sh_flags.
inline constexpr std::uint64_t kShfWrite = 0x1;
inline constexpr std::uint64_t kShfAlloc = 0x2;
inline constexpr std::uint64_t kShfExecinstr = 0x4;
inline constexpr std::uint64_t kShfStrings = 0x20;
inline constexpr std::uint64_t kShfTls = 0x400;
inline constexpr std::uint64_t kShfCompressed = 0x800;

// Special values of st_shndx and of e_shstrndx. An e_shstrndx of kShnXindex sends the reader to
// section header 0's sh_link.
inline constexpr std::uint16_t kShnUndef = 0;
inline constexpr std::uint16_t kShnLoreserve = 0xFF00;
inline constexpr std::uint16_t kShnAbs = 0xFFF1;
inline constexpr std::uint16_t kShnCommon = 0xFFF2;
inline constexpr std::uint16_t kShnXindex = 0xFFFF;
// An e_phnum of this value means the real program header count is in section header 0's sh_info.
inline constexpr std::uint16_t kPnXnum = 0xFFFF;

// Symbol bindings, the high four bits of st_info.
inline constexpr std::uint8_t kStbLocal = 0;
inline constexpr std::uint8_t kStbWeak = 2;

// Symbol types, the low four bits of st_info.
inline constexpr std::uint8_t kSttNotype = 0;
inline constexpr std::uint8_t kSttObject = 1;
inline constexpr std::uint8_t kSttFunc = 2;
inline constexpr std::uint8_t kSttSection = 3;
inline constexpr std::uint8_t kSttFile = 4;
inline constexpr std::uint8_t kSttCommon = 5;
inline constexpr std::uint8_t kSttTls = 6;
inline constexpr std::uint8_t kSttGnuIfunc = 10;

inline constexpr std::uint32_t kPtLoad = 1;

// ch_type values of a section compression header.
inline constexpr std::uint32_t kCompressZlib = 1;
inline constexpr std::uint32_t kCompressZstd = 2;

// Identification bytes.
inline constexpr std::size_t kIdentSize = 16;
// Offsets into e_ident and the only values accepted there; any other class, encoding or version
// fails as an unsupported header.
inline constexpr std::size_t kIdentClass = 4;
inline constexpr std::size_t kIdentData = 5;
inline constexpr std::size_t kIdentVersion = 6;
inline constexpr std::uint8_t kClass32 = 1;
inline constexpr std::uint8_t kClass64 = 2;
inline constexpr std::uint8_t kDataLittle = 1;
inline constexpr std::uint8_t kDataBig = 2;
inline constexpr std::uint8_t kCurrentVersion = 1;

// Record sizes in bytes, per class.
struct ClassSizes {
  std::size_t file_header;
  std::size_t program_header;
  std::size_t section_header;
  std::size_t symbol;
  std::size_t compression_header;
};
// Sizes per class. For example, an ELF64 input shorter than its 64-byte file header fails before
// any field is read.
inline constexpr ClassSizes kSizes32{52, 32, 40, 16, 12};
inline constexpr ClassSizes kSizes64{64, 56, 64, 24, 24};

// The table is chosen by is_64, so every record size depends on is_64 having been set from e_ident
// first.
inline const ClassSizes& sizes_of(bool is_64) { return is_64 ? kSizes64 : kSizes32; }

}  // namespace object_file::detail
