// Objects whose relocation sections overlap: small on disk, yet describing
// far more relocations than their bytes hold records. Shared by the tests
// that show such objects cost only their bytes and by the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qtest {

inline constexpr std::uint32_t kWordRelocationType = 4;  // stores a 32-bit value

// Four bytes of text (header index 1) defining the global function `main`,
// four bytes of data (header index 2) defining the global object `data`, and
// `sections` REL sections for the text over one table of records, each record
// storing data's address in the text's first word. The first section holds
// the whole table; section k after it covers the `window` records from
// record k * step. With step 0 every section covers the same records.
std::vector<std::byte> sliding_relocations(std::size_t sections, std::size_t window, std::size_t step);

}  // namespace qtest
