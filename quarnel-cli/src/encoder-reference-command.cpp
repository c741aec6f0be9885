#include "commands.h"
#include "encoder-reference-values.h"
#include "files.h"
#include "ipu_compiler/encoder-graph.h"
#include "ipu_compiler/encoder-weights.h"
#include "ipu_compiler/host-reference.h"

namespace quarnel {

// Evaluates the encoder block on the host with the deterministic weights and
// input, and prints the number of output values, their sum and their range.
Result<void> run_encoder_reference(const Command::EncoderReference&) {
  const ipu_compiler::EncoderConfig config;
  const ipu_compiler::EncoderWeights weights = ipu_compiler::EncoderWeights::deterministic(config);
  const std::vector<float> input = encoder_reference_input(config.sequence * config.hidden);
  ipu_compiler::Result<std::vector<float>> output =
      ipu_compiler::encoder_reference(config, input, weights);
  if (!output) return tl::unexpected(RunError::from(output.error()));
  return print(encoder_reference_summary(*output));
}

}  // namespace quarnel
