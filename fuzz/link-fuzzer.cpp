// The kernel object linker on one or two arbitrary objects with options taken
// from the input (see link-input.h). An input whose sections could ask for an
// image of more than kLargestBuild bytes is skipped: such an image is a
// legitimate request, and building it only measures the machine's memory.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "fuzz-support.h"
#include "ipu_elf/link.h"
#include "link-input.h"
#include "object_file/elf-file.h"

namespace {

using quarnel_fuzz::kLargestBuild;

// An upper bound of the image any link of `object` can contribute: every
// section's stored size plus the most its alignment can pad.
std::uint64_t image_bound(std::span<const std::byte> object) {
  auto file = object_file::File::parse(object);
  if (!file) return 0;
  std::uint64_t bound = 0;
  for (const object_file::Section& section : file->sections()) {
    const std::uint64_t alignment = section.alignment() == 0 ? 1 : section.alignment();
    if (section.size() > kLargestBuild || alignment > kLargestBuild) return std::numeric_limits<std::uint64_t>::max();
    bound += section.size() + alignment;
  }
  return bound;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = quarnel_fuzz::decode_link_input(quarnel_fuzz::input_bytes(data, size));
  if (!input) return -1;
  std::uint64_t bound = 0;
  for (const auto& object : input->objects) {
    const std::uint64_t one = image_bound(object);
    if (one > kLargestBuild - bound) return -1;
    bound += one;
  }

  auto image = ipu_elf::link(input->objects, input->options);
  if (!image) {
    quarnel_fuzz::require(!image.error().message().empty(), "an error has a text");
    static_cast<void>(image.error().causes());
    return 0;
  }
  quarnel_fuzz::require(image->base == input->options.image_base, "the image starts at the base asked for");
  quarnel_fuzz::require(image->bytes.size() <= bound, "the image is no larger than its sections and their padding");
  quarnel_fuzz::require(image->symbols.count(input->options.entry_symbol) == 1, "the entry symbol is in the table");
  quarnel_fuzz::require(image->symbols.find(input->options.entry_symbol)->second == image->entry,
                        "the entry is the entry symbol's value");
  return 0;
}
