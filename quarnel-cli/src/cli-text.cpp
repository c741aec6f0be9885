/*
 * Turns the command table into text: help pages, one-line usages, the version line, rendered usage
 * errors and subcommand suggestions. help_text puts the about line and a usage line first, then a
 * Commands section, an Arguments section and an Options section. Each section pads names to one
 * shared column and indents continuation lines to it. usage_line lists the required options, the
 * options already used and the positionals; callers mark the used ArgDefs by their address in the
 * table. jaro scores two names over their code points, and similar_names keeps those above the
 * threshold for the suggestion tip.
 */
#include "cli-text.h"

#include <algorithm>
#include <cstdint>

#include "utf8.h"

namespace quarnel::cli {
namespace {

// Written before each row and again, as a gap, between the padded name and its help.
constexpr std::string_view kIndent = "  ";
// Width of "-o, " in front of a long option name.
constexpr std::size_t kShortWidth = 4;
// Narrowest column an argument name is padded to.
constexpr std::size_t kMinNameWidth = 2;
// Similarity above which a name is offered as a suggestion.
constexpr double kSuggestionThreshold = 0.7;

// Example: a required SOURCE gives <SOURCE>, an optional NAME gives [NAME], and the multi-value
// OBJECTS gives <OBJECTS>....
std::string positional_display(const ArgDef& arg, bool required) {
  std::string name(arg.value_name);
  std::string out = required ? "<" + name + ">" : "[" + name + "]";
  if (arg.multiple) out += "...";
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Only options that are not required count, so flags alone never add [OPTIONS]; the program's
// usage therefore has no tag.
bool needs_options_tag(const CommandDef& def) {
  return std::any_of(def.args.begin(), def.args.end(),
                     [](const ArgDef& a) { return a.place == Place::kOption && !a.required; });
}

// Compares addresses, not names, so every pointer in `used` must point into the same table as
// `arg`.
bool is_used(std::span<const ArgDef* const> used, const ArgDef& arg) {
  return std::find(used.begin(), used.end(), &arg) != used.end();
}

// The positional part of a usage: every positional in order, named as
// required when it is required or used, the last one behind "--".
std::vector<std::string> usage_positionals(const CommandDef& def, std::span<const ArgDef* const> used) {
  std::vector<std::string> parts;
  // Example for kernel-compile with nothing used: <SOURCE> <OUTPUT_DIRECTORY> [-- <FLAGS>...];
  // once FLAGS is used, the last part becomes -- <FLAGS>....
  for (const ArgDef& arg : def.args) {
    if (!arg.is_positional()) continue;
    bool named = arg.required || is_used(used, arg);
    bool last = arg.place == Place::kAfterDoubleDash;
    if (named) {
      parts.push_back((last ? "-- " : "") + positional_display(arg, true));
    } else if (last) {
      parts.push_back("[-- " + positional_display(arg, true) + "]");
    } else {
      parts.push_back(positional_display(arg, false));
    }
  }
  return parts;
}

// The help text of one argument: its own line, then its notes.
std::string arg_help(const ArgDef& arg, const Environment& env) {
  std::vector<std::string> parts;
  if (!arg.help.empty()) parts.emplace_back(arg.help);
  if (!arg.env.empty()) {
    // An unset variable still shows its name with nothing after '=', e.g. [env: IPU_SDK_ENABLED=];
    // a set value is passed through lossy_utf8 before it is shown.
    auto value = env.find(arg.env);
    std::string shown = value == env.end() ? std::string() : lossy_utf8(value->second);
    parts.push_back("[env: " + std::string(arg.env) + "=" + shown + "]");
  }
  if (arg.default_text) parts.push_back("[default: " + std::string(*arg.default_text) + "]");
  // Help line, env note and default are joined by single spaces, e.g. just "[default: 64]" for
  // --tiles, or an empty string when an argument has none of them.
  return join(parts, " ");
}

// One row of a help section: the name padded to the column, then the help,
// whose further lines are indented to the same column.
std::string help_row(const std::string& lead, std::size_t pad, std::size_t column, const std::string& help) {
  // `pad` brings the lead up to the help column; each newline in the help is followed by `column`
  // spaces so later lines start under the first.
  std::string out = lead + std::string(pad, ' ');
  for (char c : help) {
    out += c;
    if (c == '\n') out += std::string(column, ' ');
  }
  return out;
}

std::string commands_section(const CommandDef& def) {
  std::size_t longest = kMinNameWidth;
  for (const CommandDef& sub : def.children()) longest = std::max(longest, sub.name.size());
  std::vector<std::string> rows;
  for (const CommandDef& sub : def.children()) {
    std::string lead = std::string(kIndent) + std::string(sub.name);
    // The lead is the indent plus the name, and the pad fills it to longest plus two indents. With
    // package-runtime-fixture (23 characters) the longest, every help starts at column 27, and
    // load gets 2 + 4 + 21 spaces.
    rows.push_back(help_row(lead, longest + kIndent.size() - sub.name.size(), longest + 2 * kIndent.size(),
                            std::string(sub.about)));
  }
  return "Commands:\n" + join(rows, "\n");
}

std::string arguments_section(const std::vector<const ArgDef*>& args, const Environment& env) {
  std::size_t longest = kMinNameWidth;
  // Widths come from arg_display, the same text that forms the lead, so the padding matches what
  // is printed.
  for (const ArgDef* arg : args) longest = std::max(longest, arg_display(*arg).size());
  std::vector<std::string> rows;
  for (const ArgDef* arg : args) {
    std::string name = arg_display(*arg);
    rows.push_back(help_row(std::string(kIndent) + name, longest + kIndent.size() - name.size(),
                            longest + 2 * kIndent.size(), arg_help(*arg, env)));
  }
  return "Arguments:\n" + join(rows, "\n");
}

// "-o, --output <OUTPUT>", or "    --base <BASE>" when there is no short name.
std::string option_lead(const ArgDef& arg) {
  // With a long name present the short-name slot is four characters, "-o, " or four spaces, which
  // keeps the long names in one column.
  std::string out(kIndent);
  if (arg.short_name != '\0') {
    out += '-';
    out += arg.short_name;
    if (!arg.long_name.empty()) out += ", ";
  } else {
    out += std::string(kShortWidth, ' ');
  }
  if (!arg.long_name.empty()) out += "--" + std::string(arg.long_name);
  if (arg.takes_value()) out += " <" + std::string(arg.value_name) + ">";
  return out;
}

std::string options_section(const std::vector<const ArgDef*>& args, const Environment& env) {
  std::size_t longest = kMinNameWidth;
  for (const ArgDef* arg : args) longest = std::max(longest, arg_display(*arg).size());
  std::vector<std::string> rows;
  for (const ArgDef* arg : args) {
    std::size_t width = arg_display(*arg).size();
    // An option without a long name is shorter by the ", --" it lacks.
    std::size_t pad = longest + kIndent.size() - width + (arg->long_name.empty() ? kShortWidth : 0);
    // Worked example for object-link: the longest display is 17 ("--output <OUTPUT>"), so help
    // starts at 17 + 4 + 4 = 25; "  -o, --output <OUTPUT>" is 23 wide and gets pad 2, "
    // --base <BASE>" is 19 wide and gets pad 6.
    rows.push_back(help_row(option_lead(*arg), pad, longest + 2 * kIndent.size() + kShortWidth, arg_help(*arg, env)));
  }
  return "Options:\n" + join(rows, "\n");
}

// Options in table order, then the help and version flags.
std::vector<const ArgDef*> options_in_help_order(const CommandDef& def) {
  // Two passes put -h and -V after every value option wherever they sit in the table.
  std::vector<const ArgDef*> out;
  for (const ArgDef& arg : def.args) {
    if (arg.place == Place::kOption) out.push_back(&arg);
  }
  for (const ArgDef& arg : def.args) {
    if (arg.place == Place::kHelpFlag || arg.place == Place::kVersionFlag) out.push_back(&arg);
  }
  return out;
}

// Works on code points, so a multi-byte character counts as one position in the similarity score.
std::u32string code_points(std::string_view text) {
  std::string valid = lossy_utf8(text);
  std::u32string out;
  for (std::size_t i = 0; i < valid.size();) {
    auto byte = static_cast<unsigned char>(valid[i]);
    // The decoding assumes well-formed UTF-8, hence lossy_utf8 first, and the lead byte alone
    // gives the length. Example: é is C3 A9; length 2, mask 0xFF >> 3 = 0x1F keeps 0x03, then
    // (0x03 << 6) | 0x29 = 0xE9.
    std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    char32_t value = length == 1 ? byte : byte & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out.push_back(value);
    i += length;
  }
  return out;
}

// Drops the padding a help-less last row ends with and any trailing blank lines, so the caller can
// add exactly one newline.
void trim_end(std::string& text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
}

}  // namespace

// Examples: --output <OUTPUT> and --help; an option without a long name shows '-' followed by its
// short name.
std::string arg_display(const ArgDef& arg) {
  if (arg.is_positional()) return positional_display(arg, arg.required);
  std::string out = arg.long_name.empty() ? "-" + std::string(1, arg.short_name) : "--" + std::string(arg.long_name);
  if (arg.takes_value()) out += " <" + std::string(arg.value_name) + ">";
  return out;
}

std::string usage_line(const Scope& scope, std::span<const ArgDef* const> used) {
  const CommandDef& def = *scope.def;
  std::vector<std::string> parts{scope.usage_name};
  // [OPTIONS] appears only in the bare usage; once arguments are used, the usage lists those
  // instead.
  if (used.empty() && needs_options_tag(def)) parts.emplace_back("[OPTIONS]");
  std::vector<std::string> options;
  // Duplicates are dropped by display text, so a repeated --symbol shows only once.
  auto add_option = [&options](const ArgDef& arg) {
    std::string shown = arg_display(arg);
    if (std::find(options.begin(), options.end(), shown) == options.end()) options.push_back(shown);
  };
  // Required options come first in table order, then used options not yet listed.
  for (const ArgDef& arg : def.args) {
    if (arg.required && !arg.is_positional()) add_option(arg);
  }
  for (const ArgDef* arg : used) {
    if (!arg->is_positional()) add_option(*arg);
  }
  parts.insert(parts.end(), options.begin(), options.end());
  std::vector<std::string> positionals = usage_positionals(def, used);
  parts.insert(parts.end(), positionals.begin(), positionals.end());
  // The program's subcommand is required.
  if (!def.children().empty()) parts.emplace_back("<COMMAND>");
  // Example for object-link with nothing used: Usage: followed by the scope's usage name, then
  // [OPTIONS] --output <OUTPUT> --entry <ENTRY> <OBJECTS>....
  return "Usage: " + join(parts, " ");
}

std::string help_text(const Scope& scope, const Environment& env) {
  const CommandDef& def = *scope.def;
  std::vector<std::string> sections;
  // Sections appear only when non-empty and are joined by blank lines: the program gets Commands
  // and Options (-h, -V), and encoder-reference gets only Options.
  if (!def.children().empty()) sections.push_back(commands_section(def));
  std::vector<const ArgDef*> positionals;
  for (const ArgDef& arg : def.args) {
    if (arg.is_positional()) positionals.push_back(&arg);
  }
  if (!positionals.empty()) sections.push_back(arguments_section(positionals, env));
  std::vector<const ArgDef*> options = options_in_help_order(def);
  if (!options.empty()) sections.push_back(options_section(options, env));

  std::string out;
  if (!def.about.empty()) out += std::string(def.about) + "\n\n";
  // The usage here is always the bare one, built with no used arguments.
  out += usage_line(scope, {}) + "\n\n" + join(sections, "\n\n");
  trim_end(out);
  return out + "\n";
}

// Gives "quarnel-cli 0.1.0" followed by a newline.
std::string version_text() { return std::string(kProgramName) + " " + std::string(kProgramVersion) + "\n"; }

// Layout: the message; a blank line and one indented tip per line if there are tips; a blank line
// and the usage if one is set; then either a blank line and the --help hint, or just a newline.
std::string render(const UsageError& error) {
  std::string out = "error: " + error.message;
  if (!error.tips.empty()) out += "\n";
  for (const std::string& tip : error.tips) out += "\n" + std::string(kIndent) + "tip: " + tip;
  if (error.usage) out += "\n\n" + *error.usage;
  out += error.help_hint ? "\n\nFor more information, try '--help'.\n" : "\n";
  return out;
}

// Jaro similarity in 0..1 with no prefix bonus. Characters match when equal and no more than
// `reach` positions apart, and each position of b is used at most once. Half the matched pairs
// that are out of order count as transpositions.
double jaro(std::string_view a_text, std::string_view b_text) {
  std::u32string a = code_points(a_text);
  std::u32string b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Example: load against laod gives reach 4/2 - 1 = 1; all four characters match, the matched
  // sequences l o a d and l a o d differ in two places, giving one transposition, and the score is
  // (4/4 + 4/4 + 3/4) / 3 ≈ 0.917.
  std::size_t reach = std::max(a.size(), b.size()) / 2;
  // Keeps the subtraction from wrapping when the longer string has one character and max/2 is 0.
  reach = reach == 0 ? 0 : reach - 1;
  std::vector<bool> a_matched(a.size());
  std::vector<bool> b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::size_t low = i > reach ? i - reach : 0;
    std::size_t high = std::min(b.size(), i + reach + 1);
    for (std::size_t j = low; j < high; ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  // Returning here also keeps the division by m below from dividing by zero.
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  // Each match marks one position in both strings, so both hold the same number of matched
  // characters and j never runs past the end of b.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  transpositions /= 2;
  double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          static_cast<double>(matches - transpositions) / m) /
         3.0;
}

// Only scores above 0.7 are kept; stable_sort orders them ascending, so the closest name comes
// last and equal scores keep the order of `names`.
std::vector<std::string_view> similar_names(std::string_view typed, std::span<const std::string_view> names) {
  std::vector<std::pair<double, std::string_view>> scored;
  for (std::string_view name : names) {
    double score = jaro(typed, name);
    if (score > kSuggestionThreshold) scored.emplace_back(score, name);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string_view> out;
  for (const auto& entry : scored) out.push_back(entry.second);
  return out;
}

std::string similar_subcommands_tip(std::span<const std::string_view> names) {
  std::vector<std::string> quoted;
  for (std::string_view name : names) quoted.push_back("'" + std::string(name) + "'");
  // The wording depends on the count: one name gives "a similar subcommand exists: 'load'", and
  // more give a comma-separated quoted list after the plural form.
  return (names.size() == 1 ? "a similar subcommand exists: " : "some similar subcommands exist: ") +
         join(quoted, ", ");
}

}  // namespace quarnel::cli
