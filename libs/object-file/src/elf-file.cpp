#include "object_file/elf-file.h"

namespace object_file {
namespace detail {
struct ParsedFile {};
}  // namespace detail

SectionData SectionData::borrowed(std::span<const std::byte> bytes) {
  SectionData data;
  data.borrowed_ = bytes;
  return data;
}

SectionData SectionData::owned(std::unique_ptr<std::byte[]> bytes, std::size_t size) {
  SectionData data;
  data.owned_ = std::move(bytes);
  data.size_ = size;
  return data;
}

Result<std::string_view> Section::name() const { return tl::unexpected(Error("not implemented")); }
SectionKind Section::kind() const { return SectionKind::kOther; }
std::uint32_t Section::type() const { return 0; }
std::uint64_t Section::flags() const { return 0; }
std::uint64_t Section::size() const { return 0; }
std::uint64_t Section::alignment() const { return 0; }
Result<std::span<const std::byte>> Section::data() const { return tl::unexpected(Error("not implemented")); }
Result<SectionData> Section::inflated_data() const { return tl::unexpected(Error("not implemented")); }
std::vector<Relocation> Section::relocations() const { return {}; }

Result<std::string_view> Symbol::name() const { return tl::unexpected(Error("not implemented")); }
SymbolKind Symbol::kind() const { return SymbolKind::kUnknown; }
SymbolSection Symbol::section() const { return {}; }
std::optional<std::size_t> Symbol::section_index() const { return std::nullopt; }
std::uint64_t Symbol::address() const { return 0; }
std::uint8_t Symbol::binding() const { return 0; }
std::uint8_t Symbol::type() const { return 0; }
bool Symbol::is_undefined() const { return false; }
bool Symbol::is_definition() const { return false; }
bool Symbol::is_local() const { return false; }
bool Symbol::is_global() const { return false; }
bool Symbol::is_weak() const { return false; }

File::File(std::unique_ptr<detail::ParsedFile> parsed) : parsed_(std::move(parsed)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

Result<File> File::parse(std::span<const std::byte>) { return tl::unexpected(Error("not implemented")); }
bool File::is_64() const { return false; }
bool File::is_little_endian() const { return true; }
std::uint16_t File::machine() const { return 0; }
std::vector<Section> File::sections() const { return {}; }
Result<Section> File::section(std::size_t) const { return tl::unexpected(Error("Invalid ELF section index")); }
std::vector<Symbol> File::symbols() const { return {}; }
Result<Symbol> File::symbol(std::size_t) const { return tl::unexpected(Error("Invalid ELF symbol index")); }
std::vector<Segment> File::load_segments() const { return {}; }
Result<std::span<const std::byte>> File::segment_data(const Segment&) const {
  return tl::unexpected(Error("not implemented"));
}

}  // namespace object_file
