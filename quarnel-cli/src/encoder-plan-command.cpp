#include "commands.h"

namespace quarnel {

Result<void> run_encoder_plan(const Command::EncoderPlan&) { return tl::unexpected(RunError("encoder-plan is not available yet")); }

}  // namespace quarnel
