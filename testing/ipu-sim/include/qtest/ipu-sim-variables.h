// The environment variables that set up the simulated IPU, shared by the
// simulator and the tests that drive it.
#pragma once

namespace qtest {

// The environment variables the simulator reads when the node is opened.
namespace sim_variable {
// The exact path whose opening reaches the simulated IPU; unset: the simulator passes everything through.
inline constexpr char kDevice[] = "QUARNEL_SIM_DEVICE";
// Where the report is written; unset: no report.
inline constexpr char kReport[] = "QUARNEL_SIM_REPORT";
// Comma-separated operation texts to refuse, each optionally followed by
// ":errno" (default 5, EIO): the driver requests ("attach IPU", "set IPU ID",
// "ICU mailbox transaction", "detach host buffer", ...) and the two system
// calls "open IPU device" and "map configuration BAR".
inline constexpr char kRefuse[] = "QUARNEL_SIM_REFUSE";
// The first word of every mailbox response (default: the request's first word).
inline constexpr char kResetWord[] = "QUARNEL_SIM_RESET_WORD";
// How many autoloader starts complete; later ones stay busy (default: all).
inline constexpr char kAutoloaderStarts[] = "QUARNEL_SIM_AUTOLOADER_STARTS";
// How many HSP marks are acknowledged; later ones stay (default: all).
inline constexpr char kMarkAcks[] = "QUARNEL_SIM_MARK_ACKS";
// "1": while the device withholds a mark acknowledgement or an autoloader
// completion, every monotonic clock reading in the process jumps a second
// ahead, so the host's timeouts pass at once.
inline constexpr char kFastClock[] = "QUARNEL_SIM_FAST_CLOCK";
// "N:MS": the Nth mark (from 1) is acknowledged only after MS milliseconds.
inline constexpr char kHoldMark[] = "QUARNEL_SIM_HOLD_MARK";
// A file the simulator creates when the held mark arrives, holding the host's
// process id, so a test knows the host is waiting on it and who it is.
inline constexpr char kHoldNotice[] = "QUARNEL_SIM_HOLD_NOTICE";
// "N": once the host has read the acknowledgement of the Nth mark (from 1),
// the device shows the mark register busy (1) again and keeps it so. The HSP
// registers' reads are then traced too.
inline constexpr char kRaiseMark[] = "QUARNEL_SIM_RAISE_MARK";
// Register values present when the node is opened: "0x2000=0x1f,0x302c=0x12345".
inline constexpr char kRegisters[] = "QUARNEL_SIM_REGISTERS";
// When set, pthread_sigmask fails with this errno value and changes nothing.
inline constexpr char kSigmaskErrno[] = "QUARNEL_SIM_SIGMASK_ERRNO";
}  // namespace sim_variable

}  // namespace qtest
