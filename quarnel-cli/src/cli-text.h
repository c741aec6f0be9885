// The texts the command-line parser prints, generated from the command table:
// usage lines, help, version and usage errors, and the suggestions of similar
// names that some errors carry. Nothing here reads the command line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli-table.h"
#include "cli.h"

namespace quarnel::cli {

// A command being read and the name its usage line begins with ("quarnel
// object-link" for a subcommand of a program started as .../quarnel).
struct Scope {
  const CommandDef* def = nullptr;
  std::string usage_name;
};

// How an argument is named in messages: "--output <OUTPUT>", "<OBJECTS>...",
// "[FLAGS]...", "--help".
std::string arg_display(const ArgDef& arg);

// "Usage: " and the usage. With nothing `used`, the full usage of the help;
// otherwise the required arguments and the used ones, without "[OPTIONS]".
std::string usage_line(const Scope& scope, std::span<const ArgDef* const> used);

std::string help_text(const Scope& scope, const Environment& env);
std::string version_text();

struct UsageError {
  std::string message{};
  std::vector<std::string> tips{};
  std::optional<std::string> usage{};  // the whole "Usage: ..." line
  bool help_hint = true;             // the "For more information" line
};

std::string render(const UsageError& error);

// The Jaro similarity of two UTF-8 texts, by code points.
double jaro(std::string_view a, std::string_view b);

// The names similar enough to `typed` to suggest, least similar first.
std::vector<std::string_view> similar_names(std::string_view typed, std::span<const std::string_view> names);

// The tip line for similar subcommand names.
std::string similar_subcommands_tip(std::span<const std::string_view> names);

}  // namespace quarnel::cli
