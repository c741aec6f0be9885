#include "ipu_elf/inspect.h"

namespace ipu_elf {

ObjectSummary::ObjectSummary(std::string architecture_name, std::vector<std::string> section_names,
                             std::vector<std::string> defined, std::vector<std::string> undefined,
                             std::vector<std::uint32_t> types)
    : architecture(std::move(architecture_name)),
      sections(std::move(section_names)),
      defined_symbols(std::move(defined)),
      undefined_symbols(std::move(undefined)),
      relocation_types(std::move(types)) {}

nlohmann::ordered_json ObjectSummary::to_json() const { return {}; }

Result<ObjectSummary> inspect_object(std::span<const std::byte>) {
  return tl::unexpected(ElfError::link("kernel object is not little-endian ELF32"));
}

}  // namespace ipu_elf
