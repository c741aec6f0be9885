// What every stand-in SDK tool does before its real work: record the call
// when a test asks for it, and look up the fault a test wants it to show
// (the variables are described in qtest/sdk-stand-in.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "qtest/sdk-stand-in.h"

namespace qtest::sdk {

enum class FaultAction {
  kExit,      // end with this exit status before doing anything
  kSignal,    // be killed by this signal before doing anything
  kMachine,   // (extract) write the object with this ELF machine number
  kTruncate,  // (extract) write only this many bytes of the object
};

struct Fault {
  FaultAction action;
  std::uint64_t value;
};

// Appends this call to the record file, if one is asked for. A record that
// cannot be written ends the tool with status 125, so a test never passes on a
// silently missing record.
void record_call(int argc, char** argv);

// The fault asked of `tool`, if any; a malformed request ends the tool with status 125.
std::optional<Fault> fault_for(std::string_view tool);

// Ends the process when `fault` is an exit or signal fault; returns otherwise.
void apply_ending_fault(const std::optional<Fault>& fault);

}  // namespace qtest::sdk
