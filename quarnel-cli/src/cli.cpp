/*
 * Turns the program's argument list into one subcommand with its checked values, or into a
 * ParserExit carrying help, version or a usage error. `parse` takes the program name from the
 * first token and reads the rest with a Reader for the program scope until a subcommand name
 * appears; a second Reader then reads the remaining tokens for that subcommand. Each Reader keeps
 * the values of the argument being read as pending and checks them only when the next argument
 * starts or reading ends. `finish` then adds environment values and defaults and requires the
 * required arguments, and `build` stores every value in the command variant.
 */
#include "cli.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <optional>
#include <span>

#include "cli-table.h"
#include "cli-text.h"
#include "utf8.h"

namespace quarnel {
namespace {

using cli::ArgDef;
using cli::Check;
using cli::CommandDef;
using cli::Place;
using cli::Scope;
using cli::UsageError;
using cli::Value;

// The result of one reading step, or the ParserExit that ends parsing; every Reader step returns
// one so the first exit reaches `parse` unchanged.
template <class T>
using Step = tl::expected<T, ParserExit>;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU16Max = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t kI64Max = std::numeric_limits<std::int64_t>::max();
// The magnitude of the most negative int64, one past kI64Max: "-9223372036854775808" reads, but
// "-9223372036854775809" is too small.
constexpr std::uint64_t kI64MinMagnitude = kI64Max + 1;
constexpr unsigned kDecimal = 10;
constexpr unsigned kHexadecimal = 16;
constexpr std::size_t kMaxUtf8Length = 4;

// ---- Integer readers -------------------------------------------------------

struct Integer {
  // The sign is kept apart from the magnitude so a negative magnitude can reach 2^63, which no
  // int64 holds.
  bool negative = false;
  std::uint64_t magnitude = 0;
};

// Letters count from 10 in either case, so 'f' and 'F' are both 15; any value at or above `radix`
// is rejected, so 'a' is not a decimal digit.
std::optional<unsigned> digit_value(char c, unsigned radix) {
  unsigned value = 0;
  if (c >= '0' && c <= '9') {
    value = static_cast<unsigned>(c - '0');
  } else if (c >= 'a' && c <= 'z') {
    value = static_cast<unsigned>(c - 'a') + kDecimal;
  } else if (c >= 'A' && c <= 'Z') {
    value = static_cast<unsigned>(c - 'A') + kDecimal;
  } else {
    return std::nullopt;
  }
  if (value >= radix) return std::nullopt;
  return value;
}

// Reads an optional sign and digits of `radix` from left to right; the first
// character that is not a digit or the first digit that passes the limit ends
// the reading with the integer reader's message, whichever comes first.
tl::expected<Integer, std::string> read_integer(std::string_view text, unsigned radix, bool is_signed,
                                                std::uint64_t max_positive) {
  if (text.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
  const std::string invalid_digit = "invalid digit found in string";
  // A lone sign has no digits, so it gets the digit message rather than the empty-string one.
  if (text == "+" || text == "-") return tl::unexpected(invalid_digit);
  Integer result;
  // '+' is always accepted, but '-' only when signed; for an unsigned read the '-' stays and fails
  // as an invalid digit.
  if (text.front() == '+') {
    text.remove_prefix(1);
  } else if (text.front() == '-' && is_signed) {
    result.negative = true;
    text.remove_prefix(1);
  }
  std::uint64_t limit = result.negative ? kI64MinMagnitude : max_positive;
  for (char c : text) {
    std::optional<unsigned> digit = digit_value(c, radix);
    if (!digit) return tl::unexpected(invalid_digit);
    // Tests overflow before it happens: if the magnitude exceeds limit/radix the multiplication
    // would pass the limit; otherwise magnitude*radix is at most the limit and the subtraction
    // cannot wrap. With limit 4294967295, magnitude 429496729 and digit 6, 6 > 5, so the number is
    // too large.
    if (result.magnitude > limit / radix || *digit > limit - result.magnitude * radix) {
      return tl::unexpected(std::string(result.negative ? "number too small to fit in target type"
                                                        : "number too large to fit in target type"));
    }
    result.magnitude = result.magnitude * radix + *digit;
  }
  return result;
}

// A signed 64-bit decimal that must lie in 0..=max.
tl::expected<std::uint32_t, std::string> read_bounded_decimal(std::string_view text, std::uint64_t max) {
  // Reads as a signed 64-bit value first, so "-5" reads and then fails the range as "-5 is not in
  // 0..=65535", while a value beyond int64 gets the integer reader's overflow message.
  auto read = read_integer(text, kDecimal, true, kI64Max);
  if (!read) return tl::unexpected(std::move(read.error()));
  if (read->negative || read->magnitude > max) {
    std::string shown = (read->negative ? "-" : "") + std::to_string(read->magnitude);
    return tl::unexpected(shown + " is not in 0..=" + std::to_string(max));
  }
  // Every call here passes kU16Max or kU32Max as `max`, so the checked magnitude fits the cast.
  return static_cast<std::uint32_t>(read->magnitude);
}

// ---- Tokens ----------------------------------------------------------------

bool is_long(std::string_view token) { return token.size() > 2 && token.starts_with("--"); }

// A bare "-" is not a short option and falls through to the positional or value cases.
bool is_short(std::string_view token) { return token.size() > 1 && token[0] == '-' && token[1] != '-'; }

// Bytes of the UTF-8 character at the start of `text`, or 0 when it is not one.
std::size_t utf8_char_length(std::string_view text) {
  // Tries prefixes of one to four bytes and returns the first that is valid UTF-8; empty text also
  // gives 0.
  for (std::size_t n = 1; n <= std::min(kMaxUtf8Length, text.size()); ++n) {
    if (is_valid_utf8(text.substr(0, n))) return n;
  }
  return 0;
}

// Takes the last path part that is neither empty nor ".": "/usr/bin/quarnel/" gives "quarnel". A
// last part of "..", a path with no parts, or one that is not UTF-8 gives nullopt, and `parse`
// then uses the table's program name.
std::optional<std::string> file_name(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  // Running while start equals the size also visits the part after the last '/', which may be
  // empty.
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (!last || *last == ".." || !is_valid_utf8(*last)) return std::nullopt;
  return std::string(*last);
}

const CommandDef* find_child(const CommandDef& def, std::string_view name) {
  for (const CommandDef& sub : def.children()) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

// The long names in table order; `similar_names` chooses suggestions from these.
std::vector<std::string_view> long_names(const CommandDef& def) {
  std::vector<std::string_view> names;
  for (const ArgDef& arg : def.args) {
    if (!arg.long_name.empty()) names.push_back(arg.long_name);
  }
  return names;
}

ParserExit usage_exit(const UsageError& error) {
  return ParserExit{kUsageErrorStatus, ParserExit::Stream::kStderr, cli::render(error)};
}

// ---- Reading one command's arguments ---------------------------------------

enum class Source { kCommandLine, kEnvironment, kDefault };

// One entry per argument, made at its first match; values are appended in the order they are
// given, and `source` is the source of that first match.
struct Matched {
  const ArgDef* arg;
  std::vector<Value> values;
  Source source;
};

// Values collected for an argument that are checked only once the next
// argument starts, or the command line ends.
struct Pending {
  const ArgDef* arg;
  std::vector<std::string> raw;
};

struct FoundSubcommand {
  const CommandDef* def;
  std::size_t next;  // index of the first token after its name
};

class Reader {
 public:
  // Positionals are kept in table order; `position_` indexes this list.
  Reader(Scope scope, const Environment& env) : scope_(std::move(scope)), env_(env) {
    for (const ArgDef& arg : scope_.def->args) {
      if (arg.is_positional()) positionals_.push_back(&arg);
    }
  }

  // Reads tokens until the end or, for the program, a subcommand name.
  Step<std::optional<FoundSubcommand>> read(std::span<const std::string> tokens);
  // Checks pending values, fills absent arguments from the environment and
  // the defaults, and requires what is required.
  Step<void> finish();
  // Consumes the Reader, since the values are moved into the command.
  Command::Variant build() &&;

 private:
  Step<void> read_long(const std::string& token, std::span<const std::string> rest);
  Step<void> read_short(const std::string& token);
  Step<void> read_positional(const std::string& token);
  Step<void> take_option_value(const ArgDef& arg, std::optional<std::string_view> attached);
  Step<void> react(const ArgDef& arg, std::vector<std::string> raw, Source source);
  Step<void> resolve_pending();
  Step<Value> check(const ArgDef& arg, const std::string& raw) const;

  ParserExit unknown_long(const std::string& name, std::span<const std::string> rest);
  ParserExit unknown_short(const std::string& shown);
  ParserExit unexpected_token(const std::string& token);
  ParserExit unneeded_value(const ArgDef& arg, std::string_view value);
  ParserExit missing_required() const;

  Matched* find_matched(const ArgDef& arg);
  bool is_matched(const ArgDef& arg) const;
  std::vector<const ArgDef*> used() const;
  const ArgDef* find_long(std::string_view name) const;
  const ArgDef* find_short(char name) const;
  std::string trailing_tip(std::string_view shown) const;
  // Only the last positional is looked at, since only it can take the tokens after "--".
  bool has_trailing_positional() const {
    return !positionals_.empty() && positionals_.back()->place == Place::kAfterDoubleDash;
  }

  Scope scope_;
  // Held by reference, so the environment must outlive the Reader.
  const Environment& env_;
  std::vector<const ArgDef*> positionals_;
  std::vector<Matched> matched_;
  // At most one argument is pending; starting any other argument resolves it first.
  std::optional<Pending> pending_;
  std::size_t position_ = 0;     // index into positionals_ of the next positional
  bool trailing_ = false;        // a "--" has been read
  // When true, `pending_` holds the option that is waiting for its value.
  bool awaiting_value_ = false;  // the last option still needs its value
};

// The order of tests matters: after "--" every token is positional, even a subcommand name, and
// before "--" a subcommand name wins over all other readings, including being the value of a
// waiting option.
Step<std::optional<FoundSubcommand>> Reader::read(std::span<const std::string> tokens) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    Step<void> step;
    if (trailing_) {
      step = read_positional(token);
    } else if (const CommandDef* sub = find_child(*scope_.def, token)) {
      return FoundSubcommand{sub, i + 1};
    } else if (token == "--") {
      trailing_ = true;
    } else if (is_long(token)) {
      step = read_long(token, tokens.subspan(i + 1));
    } else if (is_short(token)) {
      step = read_short(token);
    } else if (awaiting_value_) {
      pending_->raw.push_back(token);
      awaiting_value_ = false;
    } else {
      step = read_positional(token);
    }
    if (!step) return tl::unexpected(std::move(step.error()));
  }
  return std::nullopt;
}

// Splits at the first '=', so "--out=a=b" gives the value "a=b"; a name that is not UTF-8 never
// matches and is shown lossily.
Step<void> Reader::read_long(const std::string& token, std::span<const std::string> rest) {
  std::string_view body = std::string_view(token).substr(2);
  std::size_t equals = body.find('=');
  std::string_view name = body.substr(0, equals);
  std::optional<std::string_view> attached;
  if (equals != std::string_view::npos) attached = body.substr(equals + 1);
  const ArgDef* arg = is_valid_utf8(name) ? find_long(name) : nullptr;
  if (arg == nullptr) return tl::unexpected(unknown_long(lossy_utf8(name), rest));
  if (arg->takes_value()) return take_option_value(*arg, attached);
  // A flag given as "--flag=x" is an error even when the attached text is empty.
  if (attached) return tl::unexpected(unneeded_value(*arg, *attached));
  return react(*arg, {}, Source::kCommandLine);
}

// Reads a cluster such as "-vq" flag by flag; the first option that takes a value takes the rest
// of the token as its value, as in "-ofile" or "-o=file", and waits for the next token when
// nothing is left.
Step<void> Reader::read_short(const std::string& token) {
  std::string_view rest = std::string_view(token).substr(1);
  while (!rest.empty()) {
    std::size_t length = utf8_char_length(rest);
    // Bytes that are not UTF-8 end the cluster, and the whole rest is shown in the message.
    if (length == 0) return tl::unexpected(unknown_short("-" + lossy_utf8(rest)));
    std::string_view flag = rest.substr(0, length);
    rest.remove_prefix(length);
    // A multi-byte character never matches, since short names are single chars.
    const ArgDef* arg = length == 1 ? find_short(flag[0]) : nullptr;
    if (arg == nullptr) return tl::unexpected(unknown_short("-" + std::string(flag)));
    if (!arg->takes_value()) {
      if (Step<void> step = react(*arg, {}, Source::kCommandLine); !step) return step;
      continue;
    }
    std::optional<std::string_view> attached;
    if (!rest.empty()) attached = rest.starts_with('=') ? rest.substr(1) : rest;
    return take_option_value(*arg, attached);
  }
  return {};
}

// An attached value is matched at once; otherwise the previous pending argument is resolved before
// this option replaces it and waits. An empty attached value ("--out=") still counts as a value
// and goes to `check`.
Step<void> Reader::take_option_value(const ArgDef& arg, std::optional<std::string_view> attached) {
  if (attached) {
    awaiting_value_ = false;
    return react(arg, {std::string(*attached)}, Source::kCommandLine);
  }
  if (Step<void> step = resolve_pending(); !step) return step;
  pending_ = Pending{&arg, {}};
  awaiting_value_ = true;
  return {};
}

Step<void> Reader::read_positional(const std::string& token) {
  // After "--" the trailing positional takes every token, skipping any positionals not yet filled.
  if (trailing_ && has_trailing_positional()) position_ = positionals_.size() - 1;
  if (position_ >= positionals_.size()) {
    (void)resolve_pending();  // the unexpected token is the error to report
    return tl::unexpected(unexpected_token(token));
  }
  const ArgDef& arg = *positionals_[position_];
  // A positional that is only allowed after "--" is reached without one.
  if (arg.place == Place::kAfterDoubleDash && !trailing_) {
    (void)resolve_pending();
    return tl::unexpected(usage_exit({.message = "unexpected argument '" + lossy_utf8(token) + "' found",
                                      .usage = cli::usage_line(scope_, {})}));
  }
  // A multiple positional keeps collecting into the same pending entry, so "a b c" becomes one
  // entry with three raw strings, and `position_` never moves past it.
  bool continues = pending_ && pending_->arg == &arg && arg.multiple;
  if (!continues) {
    if (Step<void> step = resolve_pending(); !step) return step;
    pending_ = Pending{&arg, {}};
  }
  pending_->raw.push_back(token);
  if (!arg.multiple) ++position_;
  // Reached with a waiting option only after "--"; the option then stays pending with no value and
  // is reported when resolved.
  awaiting_value_ = false;
  return {};
}

Step<void> Reader::react(const ArgDef& arg, std::vector<std::string> raw, Source source) {
  // Resolving first keeps errors and matches in command-line order.
  if (Step<void> step = resolve_pending(); !step) return step;
  // Only command-line matches can lack a value; environment and default values always pass one
  // string.
  if (source == Source::kCommandLine && arg.takes_value() && raw.empty()) {
    return tl::unexpected(usage_exit(
        {.message = "a value is required for '" + cli::arg_display(arg) + "' but none was supplied"}));
  }
  // Help and version end parsing at once with status 0, before any later token is read.
  if (arg.place == Place::kHelpFlag) {
    return tl::unexpected(ParserExit{0, ParserExit::Stream::kStdout, cli::help_text(scope_, env_)});
  }
  if (arg.place == Place::kVersionFlag) {
    return tl::unexpected(ParserExit{0, ParserExit::Stream::kStdout, cli::version_text()});
  }
  Matched* entry = find_matched(arg);
  // Environment and default values reach here only for unmatched arguments, so only a repeated
  // command-line argument gets this error.
  if (entry != nullptr && !arg.multiple) {
    std::string shown = cli::arg_display(arg);
    return tl::unexpected(usage_exit({.message = "the argument '" + shown + "' cannot be used multiple times",
                                      .usage = cli::usage_line(scope_, {})}));
  }
  if (entry == nullptr) entry = &matched_.emplace_back(Matched{&arg, {}, source});
  // The first value that fails its check ends the step.
  for (const std::string& value : raw) {
    Step<Value> checked = check(arg, value);
    if (!checked) return tl::unexpected(std::move(checked.error()));
    entry->values.push_back(std::move(*checked));
  }
  return {};
}

Step<void> Reader::resolve_pending() {
  if (!pending_) return {};
  Pending pending = std::move(*pending_);
  pending_.reset();
  return react(*pending.arg, std::move(pending.raw), Source::kCommandLine);
}

Step<Value> Reader::check(const ArgDef& arg, const std::string& raw) const {
  // Paths skip the UTF-8 test, so a path that is not UTF-8 is accepted; only an empty path is
  // rejected.
  if (arg.check == Check::kPath) {
    if (raw.empty()) {
      return tl::unexpected(usage_exit(
          {.message = "a value is required for '" + cli::arg_display(arg) + "' but none was supplied"}));
    }
    return Value(raw);
  }
  if (!is_valid_utf8(raw)) {
    return tl::unexpected(usage_exit(
        {.message = "invalid UTF-8 was detected in one or more arguments", .usage = cli::usage_line(scope_, {})}));
  }
  tl::expected<Value, std::string> value;
  switch (arg.check) {
    case Check::kNone:
    case Check::kPath:
      assert(false && "flags and paths are handled above");
      break;
    case Check::kText:
      value = Value(raw);
      break;
    case Check::kU32:
      value = parse_u32(raw);
      break;
    case Check::kSymbol:
      value = parse_symbol(raw);
      break;
    case Check::kDecimal16:
      value = read_bounded_decimal(raw, kU16Max);
      break;
    case Check::kDecimal32:
      value = read_bounded_decimal(raw, kU32Max);
      break;
  }
  // Each reader's reason follows the value, as in "invalid value '70000' for '...': 70000 is not
  // in 0..=65535".
  if (!value) {
    return tl::unexpected(usage_exit(
        {.message = "invalid value '" + raw + "' for '" + cli::arg_display(arg) + "': " + value.error()}));
  }
  return std::move(*value);
}

// Environment values come before defaults, so an environment value wins over a default, and a
// required argument filled by either is not reported.
Step<void> Reader::finish() {
  if (Step<void> step = resolve_pending(); !step) return step;
  for (const ArgDef& arg : scope_.def->args) {
    if (arg.env.empty() || is_matched(arg)) continue;
    auto value = env_.find(arg.env);
    if (value == env_.end()) continue;
    // An environment value goes through the same checks, so a bad one is a usage error.
    if (Step<void> step = react(arg, {value->second}, Source::kEnvironment); !step) return step;
  }
  for (const ArgDef& arg : scope_.def->args) {
    if (!arg.default_text || is_matched(arg)) continue;
    if (Step<void> step = react(arg, {std::string(*arg.default_text)}, Source::kDefault); !step) return step;
  }
  for (const ArgDef& arg : scope_.def->args) {
    if (arg.required && !is_matched(arg)) return tl::unexpected(missing_required());
  }
  return {};
}

Command::Variant Reader::build() && {
  // `store` is called once per checked value, in order of first match and then of giving.
  Command::Variant command = scope_.def->make();
  for (Matched& entry : matched_) {
    for (Value& value : entry.values) entry.arg->store(command, std::move(value));
  }
  return command;
}

// Suggests the most similar long name of this command, which `similar_names` puts last, or else an
// option of a subcommand named later in `rest`.
ParserExit Reader::unknown_long(const std::string& name, std::span<const std::string> rest) {
  (void)resolve_pending();  // the unknown option is the error to report
  std::vector<std::string_view> similar = cli::similar_names(name, long_names(*scope_.def));
  std::vector<std::string> tips;
  std::optional<std::string> subcommand_tip;
  if (!similar.empty()) {
    const ArgDef* suggested = find_long(similar.back());
    // The suggestion counts as used for the usage line.
    if (!is_matched(*suggested)) matched_.push_back(Matched{suggested, {}, Source::kCommandLine});
    tips.push_back("a similar argument exists: '--" + std::string(similar.back()) + "'");
  } else {
    // An option of a subcommand named later on the command line.
    std::size_t best = rest.size();
    for (const CommandDef& sub : scope_.def->children()) {
      std::vector<std::string_view> sub_similar = cli::similar_names(name, long_names(sub));
      auto named = std::find(rest.begin(), rest.end(), sub.name);
      auto position = static_cast<std::size_t>(named - rest.begin());
      // Skipping positions at or past `best` keeps the subcommand named earliest on the command
      // line.
      if (sub_similar.empty() || named == rest.end() || position >= best) continue;
      best = position;
      subcommand_tip = "'" + std::string(sub.name) + " --" + std::string(sub_similar.back()) + "' exists";
    }
  }
  bool suggested = !similar.empty() || subcommand_tip;
  // The "-- " tip is offered when nothing was suggested, or when the command has a trailing
  // positional, but only before "--" and only if the command takes positionals.
  if ((!suggested || has_trailing_positional()) && !trailing_ && !positionals_.empty()) tips.push_back(trailing_tip("--" + name));
  // The subcommand tip follows the "-- " tip.
  if (subcommand_tip) tips.push_back(*subcommand_tip);
  std::vector<const ArgDef*> now_used = used();
  return usage_exit({.message = "unexpected argument '--" + name + "' found",
                     .tips = std::move(tips),
                     .usage = cli::usage_line(scope_, now_used)});
}

ParserExit Reader::unknown_short(const std::string& shown) {
  (void)resolve_pending();
  std::vector<std::string> tips;
  // The "-- " tip is offered whenever "--" has not been read and the command takes positionals.
  if (!trailing_ && !positionals_.empty()) tips.push_back(trailing_tip(shown));
  return usage_exit({.message = "unexpected argument '" + shown + "' found",
                     .tips = std::move(tips),
                     .usage = cli::usage_line(scope_, {})});
}

// A token with no place left: a word that names no subcommand of the
// program, or a token beyond a subcommand's positional arguments.
ParserExit Reader::unexpected_token(const std::string& token) {
  std::string shown = lossy_utf8(token);
  std::string usage = cli::usage_line(scope_, {});
  // After "--" a subcommand name cannot start the subcommand, so the tip asks to move it.
  if (trailing_ && find_child(*scope_.def, token) != nullptr) {
    return usage_exit({.message = "unexpected argument '" + shown + "' found",
                       .tips = {"subcommand '" + shown + "' exists; to use it, remove the '--' before it"},
                       .usage = usage});
  }
  // Only the program has subcommands, so a stray word there is an unrecognized subcommand, with
  // similar names when there are some.
  if (!scope_.def->children().empty()) {
    std::vector<std::string_view> names;
    for (const CommandDef& sub : scope_.def->children()) names.push_back(sub.name);
    std::vector<std::string_view> similar = cli::similar_names(shown, names);
    std::vector<std::string> tips;
    if (!similar.empty()) tips.push_back(cli::similar_subcommands_tip(similar));
    return usage_exit(
        {.message = "unrecognized subcommand '" + shown + "'", .tips = std::move(tips), .usage = usage});
  }
  return usage_exit({.message = "unexpected argument '" + shown + "' found", .usage = usage});
}

ParserExit Reader::unneeded_value(const ArgDef& arg, std::string_view value) {
  std::vector<const ArgDef*> now_used;
  for (const ArgDef* other : used()) {
    // Required arguments are left out because the usage line already shows the required ones.
    if (!other->required) now_used.push_back(other);
  }
  now_used.push_back(&arg);
  (void)resolve_pending();
  return usage_exit({.message = "unexpected value '" + lossy_utf8(value) + "' for '" + cli::arg_display(arg) +
                                "' found; no more were expected",
                     .usage = cli::usage_line(scope_, now_used)});
}

// Lists the missing options, then the missing positionals, each in table order.
ParserExit Reader::missing_required() const {
  std::vector<const ArgDef*> missing;
  // Options pass first, then positionals, each in table order.
  for (bool positional : {false, true}) {
    for (const ArgDef& arg : scope_.def->args) {
      if (arg.required && arg.is_positional() == positional && !is_matched(arg)) {
        missing.push_back(&arg);
      }
    }
  }
  std::string message = "the following required arguments were not provided:";
  for (const ArgDef* arg : missing) message += "\n  " + cli::arg_display(*arg);
  std::vector<const ArgDef*> now_used = used();
  // The missing arguments follow the used ones in the usage line.
  now_used.insert(now_used.end(), missing.begin(), missing.end());
  return usage_exit({.message = message, .usage = cli::usage_line(scope_, now_used)});
}

Matched* Reader::find_matched(const ArgDef& arg) {
  // Entries are compared by address, so only ArgDefs of this scope's table can match.
  auto it = std::find_if(matched_.begin(), matched_.end(), [&arg](const Matched& m) { return m.arg == &arg; });
  return it == matched_.end() ? nullptr : &*it;
}

bool Reader::is_matched(const ArgDef& arg) const {
  return std::any_of(matched_.begin(), matched_.end(), [&arg](const Matched& m) { return m.arg == &arg; });
}

// The arguments given so far (on the command line or by the environment), in
// the order they were first given.
std::vector<const ArgDef*> Reader::used() const {
  std::vector<const ArgDef*> out;
  for (const Matched& entry : matched_) {
    if (entry.source != Source::kDefault) out.push_back(entry.arg);
  }
  return out;
}

const ArgDef* Reader::find_long(std::string_view name) const {
  for (const ArgDef& arg : scope_.def->args) {
    // An empty long name never matches, so "--=x", whose name is empty, is always unknown.
    if (!arg.long_name.empty() && arg.long_name == name) return &arg;
  }
  return nullptr;
}

const ArgDef* Reader::find_short(char name) const {
  for (const ArgDef& arg : scope_.def->args) {
    // A '\0' short name marks an argument with no short form and never matches.
    if (arg.short_name != '\0' && arg.short_name == name) return &arg;
  }
  return nullptr;
}

std::string Reader::trailing_tip(std::string_view shown) const {
  return "to pass '" + std::string(shown) + "' as a value, use '-- " + std::string(shown) + "'";
}

// ---- The program -----------------------------------------------------------

Scope subcommand_scope(const std::optional<std::string>& bin_name, const CommandDef& sub) {
  std::string name(sub.name);
  // Without a program name the usage name is only the subcommand name.
  return Scope{&sub, bin_name ? *bin_name + " " + name : name};
}

// `help [COMMAND]...`: each word names a subcommand of the one before.
ParserExit help_subcommand(Scope scope, const std::optional<std::string>& bin_name,
                           std::span<const std::string> words, const Environment& env) {
  for (const std::string& word : words) {
    const CommandDef* sub = find_child(*scope.def, word);
    if (sub == nullptr) {
      return usage_exit({.message = "unrecognized subcommand '" + lossy_utf8(word) + "'",
                         .usage = cli::usage_line(scope, {}),
                         .help_hint = scope.def->has_help_flag()});
    }
    scope = subcommand_scope(bin_name, *sub);
  }
  return ParserExit{0, ParserExit::Stream::kStdout, cli::help_text(scope, env)};
}

std::variant<Arguments, ParserExit> parse(const ParserInput& input) {
  std::span<const std::string> tokens(input.args);
  std::optional<std::string> bin_name;
  // The first token is the program path, never an argument.
  if (!tokens.empty()) {
    bin_name = file_name(tokens.front());
    tokens = tokens.subspan(1);
  }
  const CommandDef& program = cli::program();
  Scope top{&program, bin_name.value_or(std::string(program.name))};
  Reader reader(top, input.env);
  auto found = reader.read(tokens);
  if (!found) return std::move(found.error());
  // `finish` still runs so required arguments and environment values are checked; when it passes,
  // the help is printed with the usage-error status.
  if (!*found) {
    if (auto done = reader.finish(); !done) return std::move(done.error());
    // Nothing to run: the help, as a usage error.
    return ParserExit{kUsageErrorStatus, ParserExit::Stream::kStderr, cli::help_text(top, input.env)};
  }
  const CommandDef& sub = *(*found)->def;
  std::span<const std::string> rest = tokens.subspan((*found)->next);
  // The words after "help" are read as subcommand names, never as options.
  if (sub.name == cli::kHelpSubcommand) return help_subcommand(top, bin_name, rest, input.env);

  Reader sub_reader(subcommand_scope(bin_name, sub), input.env);
  auto sub_found = sub_reader.read(rest);
  if (!sub_found) return std::move(sub_found.error());
  // Subcommands have no subcommands, so reading them cannot stop early.
  assert(!*sub_found && "subcommands have no subcommands");
  if (auto done = sub_reader.finish(); !done) return std::move(done.error());
  return Arguments{Command{std::move(sub_reader).build()}};
}

}  // namespace

// Collects each environment name used by any subcommand's arguments once, in order of first
// appearance; the program's own arguments are not included.
std::vector<std::string_view> environment_names() {
  std::vector<std::string_view> names;
  for (const CommandDef& sub : cli::program().children()) {
    for (const ArgDef& arg : sub.args) {
      if (!arg.env.empty() && std::find(names.begin(), names.end(), arg.env) == names.end()) {
        names.push_back(arg.env);
      }
    }
  }
  return names;
}

std::variant<Arguments, ParserExit> parse_command_line(const ParserInput& input) { return parse(input); }

// Only a lowercase "0x" selects hexadecimal, so "0X1F" fails at 'X', "0x" alone fails as empty,
// and "-1" fails as an invalid digit because the read is unsigned.
tl::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  bool hexadecimal = text.starts_with("0x");
  if (hexadecimal) text.remove_prefix(2);
  auto read = read_integer(text, hexadecimal ? kHexadecimal : kDecimal, false, kU32Max);
  if (!read) return tl::unexpected(std::move(read.error()));
  return static_cast<std::uint32_t>(read->magnitude);
}

// Splits at the first '=', so "main=0x1000" gives ("main", 4096), while in "a=b=1" the value "b=1"
// fails as a number.
tl::expected<std::pair<std::string, std::uint32_t>, std::string> parse_symbol(std::string_view text) {
  std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return tl::unexpected(std::string("expected NAME=VALUE"));
  if (equals == 0) return tl::unexpected(std::string("symbol name is empty"));
  auto value = parse_u32(text.substr(equals + 1));
  if (!value) return tl::unexpected(std::move(value.error()));
  return std::pair{std::string(text.substr(0, equals)), *value};
}

}  // namespace quarnel
