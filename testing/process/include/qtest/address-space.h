// Runs code in a forked child whose address space is capped, so a test can
// show deterministically that an operation stays within a memory bound.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qtest {

// False under AddressSanitizer, whose shadow memory reserves terabytes of
// address space: no cap can be set there, so callers skip such tests.
bool address_space_can_be_capped();

// Runs `body` in a forked child whose address space may grow by no more than
// `headroom` bytes beyond what it holds when it starts, and returns the text
// the body gave back, or "child did not finish" when it ended any other way
// (an exception that escaped the body, or an abort on a failed allocation).
// What is mapped already can still be handed out: the heap's free memory, and
// up to 64 MiB in each heap that the C library reserved for a thread of an
// earlier test. An allocation meant to fail must be larger than that.
std::string run_with_address_space_headroom(std::uint64_t headroom, const std::function<std::string()>& body);

}  // namespace qtest
