// Sections of a parsed file: names, kinds, stored and inflated contents, and
// the relocations that apply to them.
#include <memory>
#include <optional>
#include <string_view>

#include "elf-constants.h"
#include "inflate.h"
#include "object_file/elf-file.h"
#include "parsed-file.h"
#include "utf8-check.h"

namespace object_file {
namespace {

using detail::SectionHeader;
using detail::subspan;

// Builds the error branch of a Result from a fixed message; a tl::unexpected converts to any
// Result<T>, so each function in this file can return it whatever its value type.
[[nodiscard]] tl::unexpected<Error> fail(const char* text) { return tl::unexpected(Error(text)); }

// stored_contents looks for this name prefix only when SHF_COMPRESSED is not set, so a section
// carrying the flag is always read through its compression header, whatever its name.
constexpr std::string_view kGnuCompressedPrefix = ".zdebug_";
constexpr std::string_view kGnuMagic = "ZLIB";
constexpr std::size_t kGnuHeaderSize = 12;  // "ZLIB" and the 8-byte big-endian size

// True only when every bit of wanted is set: with wanted = SHF_ALLOC | SHF_WRITE, flags holding
// only SHF_ALLOC give false.
bool has(std::uint64_t flags, std::uint64_t wanted) { return (flags & wanted) == wanted; }

// The order of the tests decides ties. Non-allocated sections are settled first. After that,
// executable beats TLS, TLS beats writable, and writable beats strings. For example, alloc | write
// | tls gives kThreadLocalData, because the TLS test comes before the write test.
SectionKind progbits_kind(std::uint64_t flags) {
  using namespace detail;
  if (!has(flags, kShfAlloc)) return has(flags, kShfStrings) ? SectionKind::kOtherStrings : SectionKind::kOther;
  if (has(flags, kShfExecinstr)) return SectionKind::kText;
  if (has(flags, kShfTls)) return SectionKind::kThreadLocalData;
  if (has(flags, kShfWrite)) return SectionKind::kData;
  if (has(flags, kShfStrings)) return SectionKind::kReadOnlyStrings;
  return SectionKind::kReadOnlyData;
}

// A linear scan of the table, string, relocation, hash, dynamic, group and null types. kind() asks
// this only for types other than PROGBITS, NOBITS and NOTE.
bool is_metadata_type(std::uint32_t type) {
  using namespace detail;
  for (std::uint32_t metadata : {kShtNull, kShtSymtab, kShtStrtab, kShtRela, kShtHash, kShtDynamic, kShtRel,
                                 kShtDynsym, kShtGroup, kShtSymtabShndx, kShtRelr, kShtCrel}) {
    if (type == metadata) return true;
  }
  return false;
}

// There is no bounds check here, so index must already be below file.sections.size().
const SectionHeader& header_of(const detail::ParsedFile& file, std::size_t index) { return file.sections[index]; }

}  // namespace

Result<std::string_view> Section::name() const {
  const detail::StringRange& names = file_->section_names;
  std::uint32_t offset = header_of(*file_, index_).name;
  const char* bad_offset = "Invalid ELF section name offset";
  // The offset must fall strictly inside the name table, and the table must end within the file
  // data. For a table spanning bytes 100 to 120, offset 19 gives a one-byte view and offset 20
  // fails.
  if (!names.present || names.end > file_->data.size() || offset >= names.end - names.begin) return fail(bad_offset);
  // The view runs from the name to the end of the table, not the end of the file. A name with no
  // NUL before the table ends therefore fails, instead of reading into whatever follows.
  auto table = file_->data.subspan(static_cast<std::size_t>(names.begin + offset),
                                   static_cast<std::size_t>(names.end - names.begin - offset));
  std::string_view text(reinterpret_cast<const char*>(table.data()), table.size());
  std::size_t end = text.find('\0');
  if (end == std::string_view::npos) return fail(bad_offset);
  text = text.substr(0, end);
  // The check runs after the cut at the NUL, so bytes past the terminator never affect the result.
  if (!detail::is_utf8(text)) return fail("Non UTF-8 ELF section name");
  return text;
}

SectionKind Section::kind() const {
  const SectionHeader& header = header_of(*file_, index_);
  switch (header.type) {
    case detail::kShtProgbits:
      return progbits_kind(header.flags);
    case detail::kShtNobits:
      // NOBITS sections occupy no file bytes; the TLS flag alone separates thread-local from
      // ordinary zero-filled data.
      return has(header.flags, detail::kShfTls) ? SectionKind::kUninitializedThreadLocalData
                                                : SectionKind::kUninitializedData;
    case detail::kShtNote:
      return SectionKind::kNote;
    default:
      // Any type that is not in the metadata list falls back to kElf.
      return is_metadata_type(header.type) ? SectionKind::kMetadata : SectionKind::kElf;
  }
}

// These return raw header fields. For a compressed section, size() is the stored, compressed
// length, not the inflated one.
std::uint32_t Section::type() const { return header_of(*file_, index_).type; }
std::uint64_t Section::flags() const { return header_of(*file_, index_).flags; }
std::uint64_t Section::size() const { return header_of(*file_, index_).size; }
std::uint64_t Section::alignment() const { return header_of(*file_, index_).alignment; }

Result<std::span<const std::byte>> Section::data() const {
  const SectionHeader& header = header_of(*file_, index_);
  // NOBITS gives an empty span without checking offset or size, because it has no bytes in the
  // file.
  if (header.type == detail::kShtNobits) return std::span<const std::byte>();
  auto bytes = subspan(file_->data, header.offset, header.size);
  // subspan fails when offset plus size reaches past the file data.
  if (!bytes) return fail("Invalid ELF section size or offset");
  return *bytes;
}

namespace {

// How a section's bytes are stored: as they are, or as a compressed stream
// with the size it inflates to.
struct StoredContents {
  std::span<const std::byte> bytes;  // the section's bytes, or the compressed stream
  // nullopt means the bytes are handed out as they are and inflated_size is ignored.
  std::optional<detail::Compression> compression;
  std::uint64_t inflated_size = 0;  // only meaningful with a compression
};

// A section with SHF_COMPRESSED: a compression header, then the compressed bytes.
Result<StoredContents> compressed_contents(const detail::ParsedFile& file, const SectionHeader& header) {
  // A compressed section must have stored bytes to read a header from, so NOBITS is refused.
  if (header.type == detail::kShtNobits) return fail("Invalid ELF compressed section type");
  std::size_t header_size = detail::sizes_of(file.is_64).compression_header;
  // The header's own bytes are bounds-checked before any field is read from them.
  auto chdr = subspan(file.data, header.offset, header_size);
  if (!chdr) return fail("Invalid ELF compressed section offset");
  // Without this check, header.size - header_size below would wrap to a huge unsigned length.
  if (header.size < header_size) return fail("Invalid ELF compressed section size");
  const detail::ByteOrder& order = file.order;
  // ch_type sits at offset 0 in both classes.
  std::uint32_t type = order.u32(*chdr, 0);
  // ELF64 puts a reserved word before the 64-bit size.
  std::uint64_t inflated_size = file.is_64 ? order.u64(*chdr, 8) : order.u32(*chdr, 4);
  detail::Compression compression;
  // Only the zlib and zstd ch_type values are accepted; any other value fails before the stream is
  // touched.
  if (type == detail::kCompressZlib) {
    compression = detail::Compression::kZlib;
  } else if (type == detail::kCompressZstd) {
    compression = detail::Compression::kZstd;
  } else {
    return fail("Unsupported ELF compression type");
  }
  // The stream follows the header. With an h-byte header and a section size of 100, it is the 100
  // - h bytes starting at offset + h.
  auto compressed = subspan(file.data, header.offset + header_size, header.size - header_size);
  if (!compressed) return fail("Invalid ELF section size or offset");
  return StoredContents{*compressed, compression, inflated_size};
}

// A GNU ".zdebug_" section: "ZLIB", the inflated size big-endian, then zlib data.
Result<StoredContents> gnu_contents(std::span<const std::byte> stored) {
  // There must be 12 bytes before the magic and the size are read; a shorter section fails here.
  if (stored.size() < kGnuHeaderSize) return fail("GNU compressed section is too short");
  std::string_view magic(reinterpret_cast<const char*>(stored.data()), kGnuMagic.size());
  if (magic != kGnuMagic) return fail("Invalid GNU compressed section header");
  // ByteOrder(false) is used instead of file.order, so this size is read the same way in files of
  // either byte order.
  std::uint64_t inflated_size = detail::ByteOrder(false).u64(stored, kGnuMagic.size());
  // The zlib stream starts right after the 12-byte header.
  return StoredContents{stored.subspan(kGnuHeaderSize), detail::Compression::kZlib, inflated_size};
}

// Everything inflating needs to know, and every failure it can meet before
// the compressed stream itself is read.
Result<StoredContents> stored_contents(const Section& section, const detail::ParsedFile& file,
                                       const SectionHeader& header) {
  if (has(header.flags, detail::kShfCompressed)) return compressed_contents(file, header);
  // A name that fails to read counts as not GNU, so that section falls through to its plain bytes
  // instead of failing.
  auto section_name = section.name();
  bool gnu = section_name && section_name->starts_with(kGnuCompressedPrefix);
  // This is refused before data() is called, because data() would return an empty span for NOBITS.
  if (gnu && header.type == detail::kShtNobits) return fail("Invalid ELF GNU compressed section type");
  auto stored = section.data();
  if (!stored) return tl::unexpected(std::move(stored.error()));
  if (gnu) return gnu_contents(*stored);
  // inflated_size stays 0 because it is only read when compression is set.
  return StoredContents{*stored, std::nullopt, 0};
}

}  // namespace

// Uncompressed sections are returned as a borrowed view of the file's bytes. Compressed ones go to
// detail::inflate with the size their header declares.
Result<SectionData> Section::inflated_data() const {
  auto stored = stored_contents(*this, *file_, header_of(*file_, index_));
  if (!stored) return tl::unexpected(std::move(stored.error()));
  if (!stored->compression) return SectionData::borrowed(stored->bytes);
  return detail::inflate(*stored->compression, stored->bytes, stored->inflated_size);
}

// Returns nullopt when the section's size differs from size, and an error only when its stored
// form is broken.
Result<std::optional<SectionData>> Section::inflated_data_if_size(std::uint64_t size) const {
  auto stored = stored_contents(*this, *file_, header_of(*file_, index_));
  if (!stored) return tl::unexpected(std::move(stored.error()));
  if (!stored->compression) {
    // For an uncompressed section a size mismatch is not an error: it just yields nullopt.
    if (stored->bytes.size() != size) return std::nullopt;
    return SectionData::borrowed(stored->bytes);
  }
  // The decision uses the declared size from the header, so a mismatch is found without inflating
  // anything.
  if (stored->inflated_size != size) {
    // Whatever it inflates to cannot be kept; its faults still come first.
    auto checked = detail::check_inflates(*stored->compression, stored->bytes, stored->inflated_size);
    if (!checked) return tl::unexpected(std::move(checked.error()));
    return std::nullopt;
  }
  auto inflated = detail::inflate(*stored->compression, stored->bytes, stored->inflated_size);
  if (!inflated) return tl::unexpected(std::move(inflated.error()));
  return std::move(*inflated);
}

// Reports the declared size for compressed sections without inflating. A header claiming 4096
// bytes gives 4096 even if the stream is damaged.
Result<std::uint64_t> Section::inflated_size() const {
  auto stored = stored_contents(*this, *file_, header_of(*file_, index_));
  if (!stored) return tl::unexpected(std::move(stored.error()));
  return stored->compression ? stored->inflated_size : stored->bytes.size();
}

// Keeps only the span; nothing is copied, so the result is valid only while the file's bytes are.
SectionData SectionData::borrowed(std::span<const std::byte> bytes) {
  SectionData data;
  data.borrowed_ = bytes;
  return data;
}

// size is kept separately because a unique_ptr<std::byte[]> carries no length.
SectionData SectionData::owned(std::unique_ptr<std::byte[]> bytes, std::size_t size) {
  SectionData data;
  data.owned_ = std::move(bytes);
  data.size_ = size;
  return data;
}

}  // namespace object_file
