// The command table of `quarnel` as constant data: every subcommand with its
// arguments, value names, defaults, environment fallback and value checks.
// The parser, the help and usage texts and every usage error are generated
// from it; nothing here parses or prints.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "command.h"

namespace quarnel::cli {

// A value that passed its check, on its way into a field of the Command.
using Value = std::variant<std::string, std::uint32_t, std::pair<std::string, std::uint32_t>>;

// How an argument is given on the command line.
enum class Place {
  kPositional,       // the next free position
  kOption,           // by a long (and maybe short) name, with one value
  kAfterDoubleDash,  // the last positional, reached only behind "--"
  kHelpFlag,         // -h, --help
  kVersionFlag,      // -V, --version
};

enum class Check {
  kNone,       // flags take no value
  kPath,       // any bytes but the empty value
  kText,       // valid UTF-8, the empty value included
  kU32,        // quarnel::parse_u32
  kSymbol,     // quarnel::parse_symbol
  kDecimal16,  // signed decimal, in 0..=65535
  kDecimal32,  // signed decimal, in 0..=4294967295
};

// Puts one checked value into its field of the Command (a list field appends).
using Store = void (*)(Command::Variant& command, Value&& value);

struct ArgDef {
  Place place = Place::kPositional;
  char short_name = '\0';  // '\0': none
  std::string_view long_name{};
  std::string_view value_name{};
  bool required = false;
  std::optional<std::string_view> default_text{};
  // A positional that takes one or more values, or an option that may be repeated.
  bool multiple = false;
  Check check = Check::kNone;
  std::string_view env{};   // environment variable read when the option is absent
  std::string_view help{};  // the argument's own line in the help, if any
  Store store = nullptr;

  bool takes_value() const { return check != Check::kNone; }
  bool is_positional() const { return place == Place::kPositional || place == Place::kAfterDoubleDash; }
};

struct CommandDef {
  std::string_view name{};
  std::string_view about{};
  std::span<const ArgDef> args{};
  const CommandDef* subcommands = nullptr;  // the program only; `help` is the last one
  std::size_t subcommand_count = 0;
  Command::Variant (*make)() = nullptr;  // null for the program and for `help`

  std::span<const CommandDef> children() const { return {subcommands, subcommand_count}; }
  bool has_help_flag() const;
  bool has_positionals() const;
};

inline constexpr std::string_view kProgramName = "quarnel-cli";
inline constexpr std::string_view kProgramVersion = "0.1.0";
inline constexpr std::string_view kHelpSubcommand = "help";

// The whole program: the top-level definition, whose children are the nine
// subcommands in table order followed by `help`.
const CommandDef& program();

}  // namespace quarnel::cli
