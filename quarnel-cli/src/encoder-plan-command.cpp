#include <span>
#include <string>

#include "commands.h"
#include "files.h"
#include "ipu_compiler/encoder-graph.h"
#include "ipu_compiler/schedule-compiler.h"
#include "json_text/writer.h"
#include "utf8.h"

namespace quarnel {

// Compiles the encoder block for the chosen number of tiles, writes the
// schedule as JSON (no final line feed) and prints a one-line summary. The
// output file is touched only once the schedule exists.
Result<void> run_encoder_plan(const Command::EncoderPlan& command) {
  ipu_compiler::Result<ipu_compiler::Graph> graph =
      ipu_compiler::encoder_graph(ipu_compiler::EncoderConfig{});
  if (!graph) return tl::unexpected(RunError::from(graph.error()));
  ipu_compiler::CompilerOptions options;
  options.tile_count = command.tiles;
  ipu_compiler::Result<ipu_compiler::Schedule> schedule = ipu_compiler::compile(*graph, options);
  if (!schedule) return tl::unexpected(RunError::from(schedule.error()));
  json_text::Result<std::string> text = json_text::text_of(*schedule);
  if (!text) return tl::unexpected(RunError::from(text.error()));
  if (Result<void> written = write_file(command.output, std::as_bytes(std::span(*text)));
      !written) {
    return written;
  }
  return print("ops=" + std::to_string(graph->ops.size()) +
               " tensors=" + std::to_string(graph->tensors.size()) +
               " phases=" + std::to_string(schedule->phases.size()) +
               " allocations=" + std::to_string(schedule->allocations.size()) +
               " tiles=" + std::to_string(schedule->tile_count) +
               " output=" + display_path(command.output) + "\n");
}

}  // namespace quarnel
