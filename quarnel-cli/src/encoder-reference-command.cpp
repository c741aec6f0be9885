#include "commands.h"

namespace quarnel {

Result<void> run_encoder_reference(const Command::EncoderReference&) { return tl::unexpected(RunError("encoder-reference is not available yet")); }

}  // namespace quarnel
