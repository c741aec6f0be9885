// Kernel object inspection on arbitrary bytes: a summary or an error value,
// and a summary always renders as JSON.
#include <cstddef>
#include <cstdint>

#include "fuzz-support.h"
#include "ipu_elf/inspect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto summary = ipu_elf::inspect_object(quarnel_fuzz::input_bytes(data, size));
  if (!summary) {
    quarnel_fuzz::require(!summary.error().message().empty(), "an error has a text");
    static_cast<void>(summary.error().causes());
    return 0;
  }
  quarnel_fuzz::require(json_text::text_of(*summary).has_value(), "a summary's names are UTF-8");
  return 0;
}
