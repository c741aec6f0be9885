// The parsed command line: exactly one subcommand with its typed values.
// Paths keep the argument's bytes unchanged (they need not be UTF-8); texts
// are valid UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quarnel {

// The bytes of a path exactly as given on the command line.
using Path = std::string;

struct Command {
  struct KernelCompile {
    Path source;
    Path output_directory;
    std::optional<std::string> name;
    Path sdk;
    std::vector<std::string> flags;
  };
  struct ObjectInspect {
    Path object;
  };
  struct ObjectLink {
    std::vector<Path> objects;
    Path output;
    std::uint32_t base = 0;
    std::string entry;
    std::vector<std::pair<std::string, std::uint32_t>> symbol;
  };
  struct EncoderPlan {
    Path output;
    std::uint16_t tiles = 0;
  };
  struct EncoderReference {};
  struct PackageInspect {
    Path package;
  };
  struct PackageRuntimeFixture {
    Path object;
    Path output;
    std::uint32_t tiles = 0;
  };
  struct DeviceProbe {
    std::string device;
  };
  struct Load {
    Path package;
    Path bootloader;
    Path configuration;
    std::uint32_t final_mark = 0;
    std::string device;
  };

  // Alternatives in the order of the command table.
  using Variant = std::variant<KernelCompile, ObjectInspect, ObjectLink, EncoderPlan, EncoderReference,
                               PackageInspect, PackageRuntimeFixture, DeviceProbe, Load>;
  Variant value;
};

struct Arguments {
  Command command;
};

}  // namespace quarnel
