/*
 * Dispatches a parsed command to the run function of its pipeline. std::visit picks the
 * alternative held in command.value, and the matching if constexpr branch forwards it as its own
 * command struct. That pipeline's Result is returned unchanged.
 */
#include "commands.h"

#include <type_traits>

namespace quarnel {

Result<void> run_command(const Command& command) {
  // Every alternative command.value can hold needs a branch here. An alternative with none would
  // fall off the end of the lambda without returning a Result.
  return std::visit(
      [](const auto& c) -> Result<void> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Command::KernelCompile>) return run_kernel_compile(c);
        if constexpr (std::is_same_v<T, Command::ObjectInspect>) return run_object_inspect(c);
        if constexpr (std::is_same_v<T, Command::ObjectLink>) return run_object_link(c);
        if constexpr (std::is_same_v<T, Command::EncoderPlan>) return run_encoder_plan(c);
        if constexpr (std::is_same_v<T, Command::EncoderReference>) return run_encoder_reference(c);
        if constexpr (std::is_same_v<T, Command::PackageInspect>) return run_package_inspect(c);
        if constexpr (std::is_same_v<T, Command::PackageRuntimeFixture>) return run_package_runtime_fixture(c);
        if constexpr (std::is_same_v<T, Command::DeviceProbe>) return run_device_probe(c);
        if constexpr (std::is_same_v<T, Command::Load>) return run_load(c);
      },
      command.value);
}

}  // namespace quarnel
