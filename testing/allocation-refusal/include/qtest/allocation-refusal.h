// The environment variables of the allocation-refusal library, a stand-in
// for memory that runs out at one chosen allocation. Preloaded into the real
// `quarnel` (LD_PRELOAD), it counts the allocations of the process's main
// thread (malloc and its relatives, through which operator new and the C
// libraries allocate too, and anonymous mappings the program makes itself)
// and refuses the ones a test names.
#pragma once

namespace qtest::refusal_variable {
// "N": the Nth counted allocation (from 1) fails; later ones succeed again.
inline constexpr char kRefuseOne[] = "QUARNEL_REFUSE_ALLOCATION";
// "N": the Nth counted allocation and every later one fail.
inline constexpr char kRefuseFrom[] = "QUARNEL_REFUSE_ALLOCATIONS_FROM";
// A file the library writes at exit: the number of allocations counted, in decimal.
inline constexpr char kCountFile[] = "QUARNEL_ALLOCATION_COUNT_FILE";
}  // namespace qtest::refusal_variable
