/*
 * Fills the command table declared in the header at compile time: one constant ArgDef array per
 * subcommand, the list of subcommands and the top-level program definition. Each argument row
 * carries a Store, an instance of the `store` template bound to one member of one Command
 * alternative, so a value that passed its check can be handed over without the caller knowing the
 * field. A subcommand's `make` creates its empty Command alternative, and that row's Stores then
 * write into that same alternative. This is why every row must name a member of the subcommand it
 * belongs to. program() is the only entry point and returns the static definition.
 */
#include "cli-table.h"

#include <algorithm>
#include <cassert>
#include <limits>

namespace quarnel::cli {
namespace {

// Splits a pointer-to-member type into the class that owns the member and the member's type; only
// that form is specialised, so any other type fails to compile.
template <class T>
struct MemberTraits;
template <class C, class F>
struct MemberTraits<F C::*> {
  using Class = C;
  using Field = F;
};

// The Store of one field, chosen by the field's type.
template <auto Member>
void store(Command::Variant& command, Value&& value) {
  using Traits = MemberTraits<decltype(Member)>;
  using Field = typename Traits::Field;
  // std::get throws std::bad_variant_access if `command` holds another subcommand's alternative,
  // so a Store may only run on a Command made by the same subcommand's make.
  Field& field = std::get<typename Traits::Class>(command).*Member;
  // The branch is picked by the field's type, and each branch takes one Value alternative: text
  // and paths as a string, numbers as uint32_t, the pair alternative for pair lists; a Value
  // holding another alternative throws from std::get.
  if constexpr (std::is_same_v<Field, std::string> || std::is_same_v<Field, std::optional<std::string>>) {
    field = std::get<std::string>(std::move(value));
  } else if constexpr (std::is_same_v<Field, std::vector<std::string>>) {
    // List fields append, so each call adds one more value at the end instead of replacing the
    // earlier ones.
    field.push_back(std::get<std::string>(std::move(value)));
  } else if constexpr (std::is_same_v<Field, std::vector<std::pair<std::string, std::uint32_t>>>) {
    field.push_back(std::get<std::pair<std::string, std::uint32_t>>(std::move(value)));
  } else if constexpr (std::is_same_v<Field, std::uint32_t>) {
    field = std::get<std::uint32_t>(value);
  } else {
    // Any field type not handled above becomes a compile error here rather than a store that
    // silently does nothing.
    static_assert(std::is_same_v<Field, std::uint16_t>);
    std::uint32_t wide = std::get<std::uint32_t>(value);
    assert(wide <= std::numeric_limits<std::uint16_t>::max());  // the value check keeps the range
    // Example: --tiles 64 arrives as uint32_t 64 and is narrowed to uint16_t 64.
    field = static_cast<std::uint16_t>(wide);
  }
}

// Returns the alternative value-initialised, so list fields start empty and the first Store
// appends to nothing.
template <class Variant>
Command::Variant make() {
  return Variant{};
}

// Every subcommand row list except `help` ends with kHelpFlag; only the program's own list takes
// kVersionFlag.
constexpr ArgDef kHelpFlag{.place = Place::kHelpFlag, .short_name = 'h', .long_name = "help", .help = "Print help"};
constexpr ArgDef kVersionFlag{
    .place = Place::kVersionFlag, .short_name = 'V', .long_name = "version", .help = "Print version"};

using C = Command;

// SOURCE and OUTPUT_DIRECTORY fill the first two positions; FLAGS collects the rest and is reached
// only behind "--". --sdk is required but names an environment variable as its fallback.
constexpr ArgDef kKernelCompileArgs[] = {
    {.value_name = "SOURCE", .required = true, .check = Check::kPath, .store = store<&C::KernelCompile::source>},
    {.value_name = "OUTPUT_DIRECTORY",
     .required = true,
     .check = Check::kPath,
     .store = store<&C::KernelCompile::output_directory>},
    {.place = Place::kOption,
     .long_name = "name",
     .value_name = "NAME",
     .check = Check::kText,
     .store = store<&C::KernelCompile::name>},
    {.place = Place::kOption,
     .long_name = "sdk",
     .value_name = "SDK",
     .required = true,
     .check = Check::kPath,
     .env = "IPU_SDK_ENABLED",
     .store = store<&C::KernelCompile::sdk>},
    {.place = Place::kAfterDoubleDash,
     .value_name = "FLAGS",
     .multiple = true,
     .check = Check::kText,
     .store = store<&C::KernelCompile::flags>},
    kHelpFlag,
};

constexpr ArgDef kObjectInspectArgs[] = {
    {.value_name = "OBJECT", .required = true, .check = Check::kPath, .store = store<&C::ObjectInspect::object>},
    kHelpFlag,
};

// OBJECTS takes one or more paths; --symbol may repeat, and each occurrence is appended to the
// `symbol` list.
constexpr ArgDef kObjectLinkArgs[] = {
    {.value_name = "OBJECTS",
     .required = true,
     .multiple = true,
     .check = Check::kPath,
     .store = store<&C::ObjectLink::objects>},
    {.place = Place::kOption,
     .short_name = 'o',
     .long_name = "output",
     .value_name = "OUTPUT",
     .required = true,
     .check = Check::kPath,
     .store = store<&C::ObjectLink::output>},
    {.place = Place::kOption,
     .long_name = "base",
     .value_name = "BASE",
     .default_text = "0x4c000",
     .check = Check::kU32,
     .store = store<&C::ObjectLink::base>},
    {.place = Place::kOption,
     .long_name = "entry",
     .value_name = "ENTRY",
     .required = true,
     .check = Check::kText,
     .store = store<&C::ObjectLink::entry>},
    {.place = Place::kOption,
     .long_name = "symbol",
     .value_name = "SYMBOL",
     .multiple = true,
     .check = Check::kSymbol,
     .store = store<&C::ObjectLink::symbol>},
    kHelpFlag,
};

// No positionals; --tiles uses the kDecimal16 check, whose 0..=65535 range is what the uint16_t
// branch of store asserts.
constexpr ArgDef kEncoderPlanArgs[] = {
    {.place = Place::kOption,
     .short_name = 'o',
     .long_name = "output",
     .value_name = "OUTPUT",
     .required = true,
     .check = Check::kPath,
     .store = store<&C::EncoderPlan::output>},
    {.place = Place::kOption,
     .long_name = "tiles",
     .value_name = "TILES",
     .default_text = "64",
     .check = Check::kDecimal16,
     .store = store<&C::EncoderPlan::tiles>},
    kHelpFlag,
};

// encoder-reference accepts nothing but the help flag.
constexpr ArgDef kEncoderReferenceArgs[] = {kHelpFlag};

constexpr ArgDef kPackageInspectArgs[] = {
    {.value_name = "PACKAGE", .required = true, .check = Check::kPath, .store = store<&C::PackageInspect::package>},
    kHelpFlag,
};

// Same option name --tiles as encoder-plan, but here the check is kDecimal32 and the value goes
// through the uint32_t branch.
constexpr ArgDef kPackageRuntimeFixtureArgs[] = {
    {.value_name = "OBJECT",
     .required = true,
     .check = Check::kPath,
     .store = store<&C::PackageRuntimeFixture::object>},
    {.place = Place::kOption,
     .short_name = 'o',
     .long_name = "output",
     .value_name = "OUTPUT",
     .required = true,
     .check = Check::kPath,
     .store = store<&C::PackageRuntimeFixture::output>},
    {.place = Place::kOption,
     .long_name = "tiles",
     .value_name = "TILES",
     .default_text = "1472",
     .check = Check::kDecimal32,
     .store = store<&C::PackageRuntimeFixture::tiles>},
    kHelpFlag,
};

constexpr ArgDef kDeviceProbeArgs[] = {
    {.place = Place::kOption,
     .long_name = "device",
     .value_name = "DEVICE",
     .default_text = "/dev/ipu0",
     .check = Check::kText,
     .store = store<&C::DeviceProbe::device>},
    kHelpFlag,
};

// Three required positionals in this order, then two options, each with a default.
constexpr ArgDef kLoadArgs[] = {
    {.value_name = "PACKAGE", .required = true, .check = Check::kPath, .store = store<&C::Load::package>},
    {.value_name = "BOOTLOADER", .required = true, .check = Check::kPath, .store = store<&C::Load::bootloader>},
    {.value_name = "CONFIGURATION",
     .required = true,
     .check = Check::kPath,
     .store = store<&C::Load::configuration>},
    {.place = Place::kOption,
     .long_name = "final-mark",
     .value_name = "FINAL_MARK",
     .default_text = "0",
     .check = Check::kDecimal32,
     .store = store<&C::Load::final_mark>},
    {.place = Place::kOption,
     .long_name = "device",
     .value_name = "DEVICE",
     .default_text = "/dev/ipu0",
     .check = Check::kText,
     .store = store<&C::Load::device>},
    kHelpFlag,
};

// `help` is parsed by hand (its values name subcommands); this row only
// describes it for its own help and usage texts.
constexpr ArgDef kHelpArgs[] = {
    {.value_name = "COMMAND", .multiple = true, .check = Check::kText, .help = "Print help for the subcommand(s)"},
};

// The order of this array is the order of the Commands section in the help text.
constexpr CommandDef kSubcommands[] = {
    {.name = "kernel-compile", .args = kKernelCompileArgs, .make = make<C::KernelCompile>},
    {.name = "object-inspect", .args = kObjectInspectArgs, .make = make<C::ObjectInspect>},
    {.name = "object-link", .args = kObjectLinkArgs, .make = make<C::ObjectLink>},
    {.name = "encoder-plan", .args = kEncoderPlanArgs, .make = make<C::EncoderPlan>},
    {.name = "encoder-reference", .args = kEncoderReferenceArgs, .make = make<C::EncoderReference>},
    {.name = "package-inspect", .args = kPackageInspectArgs, .make = make<C::PackageInspect>},
    {.name = "package-runtime-fixture", .args = kPackageRuntimeFixtureArgs, .make = make<C::PackageRuntimeFixture>},
    {.name = "device-probe", .args = kDeviceProbeArgs, .make = make<C::DeviceProbe>},
    {.name = "load", .args = kLoadArgs, .make = make<C::Load>},
    {.name = kHelpSubcommand, .about = "Print this message or the help of the given subcommand(s)", .args = kHelpArgs},
};

constexpr ArgDef kProgramArgs[] = {kHelpFlag, kVersionFlag};

// subcommand_count is taken from the array with std::size, so adding a subcommand row needs no
// separate count update.
constexpr CommandDef kProgram{
    .name = kProgramName,
    .about = "Independent IPU compiler and runtime",
    .args = kProgramArgs,
    .subcommands = kSubcommands,
    .subcommand_count = std::size(kSubcommands),
};

}  // namespace

// False for `help`, whose only row is a positional, and true for every other subcommand and for
// the program.
bool CommandDef::has_help_flag() const {
  return std::any_of(args.begin(), args.end(), [](const ArgDef& a) { return a.place == Place::kHelpFlag; });
}

// Counts the after-"--" place as positional too; encoder-plan, encoder-reference, device-probe and
// the program have no positional rows, so they get false.
bool CommandDef::has_positionals() const {
  return std::any_of(args.begin(), args.end(), [](const ArgDef& a) { return a.is_positional(); });
}

// Returns a reference to constant static data that stays valid for the whole run.
const CommandDef& program() { return kProgram; }

}  // namespace quarnel::cli
