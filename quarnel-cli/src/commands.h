// One pipeline per subcommand. Each runs its library calls in a fixed order,
// stops at the first failure and prints its own summary on success.
#pragma once

#include "command.h"
#include "run-error.h"

namespace quarnel {

[[nodiscard]] Result<void> run_kernel_compile(const Command::KernelCompile& command);
[[nodiscard]] Result<void> run_object_inspect(const Command::ObjectInspect& command);
[[nodiscard]] Result<void> run_object_link(const Command::ObjectLink& command);
[[nodiscard]] Result<void> run_encoder_plan(const Command::EncoderPlan& command);
[[nodiscard]] Result<void> run_encoder_reference(const Command::EncoderReference& command);
[[nodiscard]] Result<void> run_package_inspect(const Command::PackageInspect& command);
[[nodiscard]] Result<void> run_package_runtime_fixture(const Command::PackageRuntimeFixture& command);
[[nodiscard]] Result<void> run_device_probe(const Command::DeviceProbe& command);
[[nodiscard]] Result<void> run_load(const Command::Load& command);

// Dispatches the parsed command to its pipeline.
[[nodiscard]] Result<void> run_command(const Command& command);

}  // namespace quarnel
