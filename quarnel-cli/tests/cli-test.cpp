/*
 * Checks the command-line parser against fixed expectations, feeding parse_command_line a
 * ParserInput (argument words plus an environment map) and inspecting the variant it returns. A
 * ParserExit result carries an exit status, a target stream and the exact text to print, and an
 * Arguments result carries the typed command. The parameterised tables cover help and version
 * output on standard output with status 0, usage and value errors on standard error with status 2,
 * fully parsed commands, the program name shown in usage lines, and the parse_u32 and parse_symbol
 * helpers. The small builders at the top are shared by every table, so each case lists only the
 * words after the program path.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quarnel {
namespace {

using C = Command;

// The program as installed; usage lines show only the last path component.
constexpr const char* kProgramPath = "/usr/local/bin/quarnel";

// Builds parser input the way a process receives it, with the program path as the first word, so
// each table entry lists only the arguments. The environment defaults to empty, which leaves
// IPU_SDK_ENABLED unset unless a case passes kSdkSet or its own map.
ParserInput input(std::vector<std::string> words, Environment env = {}) {
  // The parser takes the first word as the program name; without this insert the first real
  // argument would be consumed as the name and every case would shift by one word.
  words.insert(words.begin(), kProgramPath);
  return ParserInput{std::move(words), std::move(env)};
}

// Gives the SDK variable a value, both to supply --sdk for kernel-compile when the option is
// absent and to make the help text print that value in its env note.
const Environment kSdkSet{{"IPU_SDK_ENABLED", "/opt/sdk"}};

// Requires the parse to end in a ParserExit and compares status, stream and text; the text must
// match exactly, including every trailing newline.
void expect_exit(const ParserInput& in, int status, ParserExit::Stream stream, const std::string& text) {
  auto parsed = parse_command_line(in);
  // ASSERT rather than EXPECT stops the test here, so the std::get below is never reached when the
  // parse produced Arguments and would throw bad_variant_access.
  ASSERT_TRUE(std::holds_alternative<ParserExit>(parsed));
  const auto& exit = std::get<ParserExit>(parsed);
  EXPECT_EQ(exit.status, status);
  EXPECT_EQ(exit.stream, stream);
  EXPECT_EQ(exit.text, text);
}

// ---- Exact help texts: changes to the layout must be deliberate -------------

const std::string kTopHelp =
    "Independent IPU compiler and runtime\n"
    "\n"
    "Usage: quarnel <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  kernel-compile           \n"
    "  object-inspect           \n"
    "  object-link              \n"
    "  encoder-plan             \n"
    "  encoder-reference        \n"
    "  package-inspect          \n"
    "  package-runtime-fixture  \n"
    "  device-probe             \n"
    "  load                     \n"
    "  help                     Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// Required options are spelled out in the usage line while optional ones fold into [OPTIONS]; the
// base default is shown in lower-case hex, although parsing accepts upper-case hex digits too.
const std::string kObjectLinkHelp =
    "Usage: quarnel object-link [OPTIONS] --output <OUTPUT> --entry <ENTRY> <OBJECTS>...\n"
    "\n"
    "Arguments:\n"
    "  <OBJECTS>...  \n"
    "\n"
    "Options:\n"
    "  -o, --output <OUTPUT>  \n"
    "      --base <BASE>      [default: 0x4c000]\n"
    "      --entry <ENTRY>    \n"
    "      --symbol <SYMBOL>  \n"
    "  -h, --help             Print help\n";

// The env note shows the value currently in the input environment, so this text matches only when
// kSdkSet is passed; with the variable unset the same line ends in an empty value, as
// UnsetEnvironmentShownEmpty checks.
const std::string kKernelCompileHelp =
    "Usage: quarnel kernel-compile [OPTIONS] --sdk <SDK> <SOURCE> <OUTPUT_DIRECTORY> [-- <FLAGS>...]\n"
    "\n"
    "Arguments:\n"
    "  <SOURCE>            \n"
    "  <OUTPUT_DIRECTORY>  \n"
    "  [FLAGS]...          \n"
    "\n"
    "Options:\n"
    "      --name <NAME>  \n"
    "      --sdk <SDK>    [env: IPU_SDK_ENABLED=/opt/sdk]\n"
    "  -h, --help         Print help\n";

// Defaults appear next to the options that have them; the three paths are required positionals and
// come after [OPTIONS] in the usage line.
const std::string kLoadHelp =
    "Usage: quarnel load [OPTIONS] <PACKAGE> <BOOTLOADER> <CONFIGURATION>\n"
    "\n"
    "Arguments:\n"
    "  <PACKAGE>        \n"
    "  <BOOTLOADER>     \n"
    "  <CONFIGURATION>  \n"
    "\n"
    "Options:\n"
    "      --final-mark <FINAL_MARK>  [default: 0]\n"
    "      --device <DEVICE>          [default: /dev/ipu0]\n"
    "  -h, --help                     Print help\n";

// A subcommand with no arguments gets neither an Arguments section nor [OPTIONS] in its usage
// line.
const std::string kEncoderReferenceHelp =
    "Usage: quarnel encoder-reference\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// This text has no Options section and no -h entry, which is why errors under help help end
// without the try-help hint.
const std::string kHelpHelp =
    "Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Usage: quarnel help [COMMAND]...\n"
    "\n"
    "Arguments:\n"
    "  [COMMAND]...  Print help for the subcommand(s)\n";

// The version line keeps this fixed name whatever the first word is, as VersionUnderOtherName
// shows with a different program path.
const std::string kVersion = "quarnel-cli 0.1.0\n";

// ---- Help and version: standard output, status 0 ---------------------------

struct TextCase {
  // Used as the gtest case name, so it has to be unique within its table and may only contain
  // letters, digits and underscores.
  const char* name;
  ParserInput input;
  // The complete expected output, compared byte for byte.
  std::string want;
};

// gtest finds this overload by argument-dependent lookup when it prints a parameter, so failure
// reports show the case name instead of a raw byte dump of the struct.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// Help takes precedence over later problems: "-h frobnicate" prints top-level help instead of
// rejecting the unknown word, and -h after object-link values still prints that subcommand's help
// even though --entry is missing. The last two cases show the kernel-compile env note with and
// without the variable set.
const TextCase kHelpCases[] = {
    {"HelpSubcommand", input({"help"}), kTopHelp},
    {"ShortHelp", input({"-h"}), kTopHelp},
    {"LongHelp", input({"--help"}), kTopHelp},
    {"HelpBeforeUnknownWord", input({"-h", "frobnicate"}), kTopHelp},
    {"ShortVersion", input({"-V"}), kVersion},
    {"LongVersion", input({"--version"}), kVersion},
    {"VersionUnderOtherName", ParserInput{{"./ipu-tool", "--version"}, {}}, kVersion},
    {"SubcommandLongHelp", input({"object-link", "--help"}), kObjectLinkHelp},
    {"SubcommandShortHelpAfterValues", input({"object-link", "a.o", "-o", "x", "-h"}), kObjectLinkHelp},
    {"HelpOfSubcommand", input({"help", "load"}), kLoadHelp},
    {"HelpOfHelp", input({"help", "help"}), kHelpHelp},
    {"NoArgumentsSubcommandHelp", input({"encoder-reference", "-h"}), kEncoderReferenceHelp},
    {"HelpShowsEnvironmentValue", input({"kernel-compile", "-h"}, kSdkSet), kKernelCompileHelp},
    {"DeviceProbeHelp", input({"device-probe", "--help"}),
     "Usage: quarnel device-probe [OPTIONS]\n"
     "\n"
     "Options:\n"
     "      --device <DEVICE>  [default: /dev/ipu0]\n"
     "  -h, --help             Print help\n"},
    {"UnsetEnvironmentShownEmpty", input({"help", "kernel-compile"}),
     "Usage: quarnel kernel-compile [OPTIONS] --sdk <SDK> <SOURCE> <OUTPUT_DIRECTORY> [-- <FLAGS>...]\n"
     "\n"
     "Arguments:\n"
     "  <SOURCE>            \n"
     "  <OUTPUT_DIRECTORY>  \n"
     "  [FLAGS]...          \n"
     "\n"
     "Options:\n"
     "      --name <NAME>  \n"
     "      --sdk <SDK>    [env: IPU_SDK_ENABLED=]\n"
     "  -h, --help         Print help\n"},
};

// An empty fixture, because all state comes from GetParam.
class HelpTest : public testing::TestWithParam<TextCase> {};

TEST_P(HelpTest, PrintsToStandardOutputWithStatusZero) {
  // Every help and version case expects the same status and stream; only the text varies.
  expect_exit(GetParam().input, 0, ParserExit::Stream::kStdout, GetParam().want);
}

// The name generator turns each case's name field into the test name, so a failing case is
// reported under that name.
INSTANTIATE_TEST_SUITE_P(All, HelpTest, testing::ValuesIn(kHelpCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Usage errors: standard error, status 2 ---------------------------------

const std::string kTryHelp = "\n\nFor more information, try '--help'.\n";
// This is the usage line with [OPTIONS] left in place, used by errors that print usage unchanged;
// missing-argument errors instead list the options that were given, as in ObjectLinkWithoutEntry.
const std::string kLinkUsage = "Usage: quarnel object-link [OPTIONS] --output <OUTPUT> --entry <ENTRY> <OBJECTS>...";
// The kernel-compile usage, unchanged, with the optional trailing flags section.
const std::string kCompileUsage =
    "Usage: quarnel kernel-compile [OPTIONS] --sdk <SDK> <SOURCE> <OUTPUT_DIRECTORY> [-- <FLAGS>...]";

// No arguments, or only "--", prints the full top-level help but as an error on standard error
// with status 2. Where a similar long option is suggested, the usage line names the flag that was
// matched, as in "quarnel --version <COMMAND>". "-O3" before "--" is split as a short option, so
// the error names only "-O". Empty values are rejected for paths and for option values, and
// non-UTF-8 bytes are rejected in text, flag, number and device values. Only the first bad value
// is reported, and it wins over a later -h.
const TextCase kUsageErrorCases[] = {
    // The program itself.
    {"NoArguments", input({}), kTopHelp},
    {"OnlyDoubleDash", input({"--"}), kTopHelp},
    {"UnrecognizedSubcommand", input({"frobnicate"}),
     "error: unrecognized subcommand 'frobnicate'\n\nUsage: quarnel <COMMAND>" + kTryHelp},
    {"SimilarSubcommand", input({"lod"}),
     "error: unrecognized subcommand 'lod'\n\n  tip: a similar subcommand exists: 'load'\n\n"
     "Usage: quarnel <COMMAND>" +
         kTryHelp},
    // Least similar first, as the parser always listed them.
    {"SeveralSimilarSubcommands", input({"objct-inspect"}),
     "error: unrecognized subcommand 'objct-inspect'\n\n"
     "  tip: some similar subcommands exist: 'object-link', 'object-inspect'\n\n"
     "Usage: quarnel <COMMAND>" +
         kTryHelp},
    {"SubcommandNameIsCaseSensitive", input({"LOAD"}),
     "error: unrecognized subcommand 'LOAD'\n\nUsage: quarnel <COMMAND>" + kTryHelp},
    {"SubcommandBehindDoubleDash", input({"--", "load"}),
     "error: unexpected argument 'load' found\n\n"
     "  tip: subcommand 'load' exists; to use it, remove the '--' before it\n\n"
     "Usage: quarnel <COMMAND>" +
         kTryHelp},
    {"UnknownShortOption", input({"-x"}),
     "error: unexpected argument '-x' found\n\nUsage: quarnel <COMMAND>" + kTryHelp},
    {"SimilarLongOption", input({"--verson"}),
     "error: unexpected argument '--verson' found\n\n  tip: a similar argument exists: '--version'\n\n"
     "Usage: quarnel --version <COMMAND>" +
         kTryHelp},
    {"OptionOfLaterSubcommand", input({"--outptu", "object-link"}),
     "error: unexpected argument '--outptu' found\n\n  tip: 'object-link --output' exists\n\n"
     "Usage: quarnel <COMMAND>" +
         kTryHelp},
    {"ValueForHelpFlag", input({"--help=yes"}),
     "error: unexpected value 'yes' for '--help' found; no more were expected\n\n"
     "Usage: quarnel --help <COMMAND>" +
         kTryHelp},
    // Shown, and compared for suggestions, with U+FFFD for the bad byte.
    {"NonUtf8Subcommand", input({"lo\xFF"}),
     "error: unrecognized subcommand 'lo\xEF\xBF\xBD'\n\n  tip: a similar subcommand exists: 'load'\n\n"
     "Usage: quarnel <COMMAND>" +
         kTryHelp},
    // `help`.
    {"HelpOfUnknownSubcommand", input({"help", "nope"}),
     "error: unrecognized subcommand 'nope'\n\nUsage: quarnel <COMMAND>" + kTryHelp},
    {"HelpOfSubcommandsSubcommand", input({"help", "load", "x"}),
     "error: unrecognized subcommand 'x'\n\n"
     "Usage: quarnel load [OPTIONS] <PACKAGE> <BOOTLOADER> <CONFIGURATION>" +
         kTryHelp},
    // `help` has no --help of its own to point at.
    {"HelpOfHelpsSubcommand", input({"help", "help", "x"}),
     "error: unrecognized subcommand 'x'\n\nUsage: quarnel help [COMMAND]...\n"},
    // Unexpected arguments of a subcommand.
    {"VersionAfterSubcommand", input({"load", "--version"}),
     "error: unexpected argument '--version' found\n\n"
     "  tip: to pass '--version' as a value, use '-- --version'\n\n"
     "Usage: quarnel load [OPTIONS] <PACKAGE> <BOOTLOADER> <CONFIGURATION>" +
         kTryHelp},
    {"ArgumentOfEncoderReference", input({"encoder-reference", "x"}),
     "error: unexpected argument 'x' found\n\nUsage: quarnel encoder-reference" + kTryHelp},
    {"ExtraPositional", input({"object-inspect", "a.o", "b.o"}),
     "error: unexpected argument 'b.o' found\n\nUsage: quarnel object-inspect <OBJECT>" + kTryHelp},
    {"UnknownLongOption", input({"object-inspect", "--frob"}),
     "error: unexpected argument '--frob' found\n\n  tip: to pass '--frob' as a value, use '-- --frob'\n\n"
     "Usage: quarnel object-inspect <OBJECT>" +
         kTryHelp},
    {"UnknownShortInSubcommand", input({"object-link", "-x"}),
     "error: unexpected argument '-x' found\n\n  tip: to pass '-x' as a value, use '-- -x'\n\n" + kLinkUsage +
         kTryHelp},
    // A negative number in its own token reads as a short option.
    {"NegativeNumberAsOwnToken", input({"load", "p", "b", "c", "--final-mark", "-1"}),
     "error: unexpected argument '-1' found\n\n  tip: to pass '-1' as a value, use '-- -1'\n\n"
     "Usage: quarnel load [OPTIONS] <PACKAGE> <BOOTLOADER> <CONFIGURATION>" +
         kTryHelp},
    // The usage then names what was given instead of [OPTIONS].
    {"SimilarOptionInSubcommand", input({"object-link", "a.o", "--outpt", "x"}),
     "error: unexpected argument '--outpt' found\n\n  tip: a similar argument exists: '--output'\n\n"
     "Usage: quarnel object-link --output <OUTPUT> --entry <ENTRY> <OBJECTS>..." +
         kTryHelp},
    {"SimilarOptionBesideTrailingFlags", input({"kernel-compile", "--nme", "x"}),
     "error: unexpected argument '--nme' found\n\n"
     "  tip: a similar argument exists: '--name'\n"
     "  tip: to pass '--nme' as a value, use '-- --nme'\n\n"
     "Usage: quarnel kernel-compile --sdk <SDK> --name <NAME> <SOURCE> <OUTPUT_DIRECTORY> [-- <FLAGS>...]" +
         kTryHelp},
    {"ThirdPositionalBeforeDoubleDash", input({"kernel-compile", "k.c", "out", "-O3", "--sdk", "S"}),
     "error: unexpected argument '-O' found\n\n"
     "  tip: to pass '-O' as a value, use '-- -O'\n\n" +
         kCompileUsage + kTryHelp},
    {"ThirdWordBeforeDoubleDash", input({"kernel-compile", "k.c", "out", "extra", "--sdk", "S"}),
     "error: unexpected argument 'extra' found\n\n" + kCompileUsage + kTryHelp},
    // Missing required arguments: options first, then positionals.
    {"ObjectLinkWithoutArguments", input({"object-link"}),
     "error: the following required arguments were not provided:\n"
     "  --output <OUTPUT>\n  --entry <ENTRY>\n  <OBJECTS>...\n\n"
     "Usage: quarnel object-link --output <OUTPUT> --entry <ENTRY> <OBJECTS>..." +
         kTryHelp},
    {"ObjectLinkWithoutEntry", input({"object-link", "a.o", "-o", "out", "--base", "1"}),
     "error: the following required arguments were not provided:\n  --entry <ENTRY>\n\n"
     "Usage: quarnel object-link --output <OUTPUT> --entry <ENTRY> --base <BASE> <OBJECTS>..." +
         kTryHelp},
    {"ObjectInspectWithoutObject", input({"object-inspect"}),
     "error: the following required arguments were not provided:\n  <OBJECT>\n\n"
     "Usage: quarnel object-inspect <OBJECT>" +
         kTryHelp},
    {"SdkNeitherGivenNorInEnvironment", input({"kernel-compile", "k.c", "out"}),
     "error: the following required arguments were not provided:\n  --sdk <SDK>\n\n"
     "Usage: quarnel kernel-compile --sdk <SDK> <SOURCE> <OUTPUT_DIRECTORY> [-- <FLAGS>...]" +
         kTryHelp},
    {"PositionalsOnlyBeforeDoubleDash", input({"kernel-compile", "--", "k.c", "out"}, kSdkSet),
     "error: the following required arguments were not provided:\n  <SOURCE>\n  <OUTPUT_DIRECTORY>\n\n"
     "Usage: quarnel kernel-compile --sdk <SDK> <SOURCE> <OUTPUT_DIRECTORY> -- <FLAGS>..." +
         kTryHelp},
    {"LoadWithOnePositional", input({"load", "p"}),
     "error: the following required arguments were not provided:\n  <BOOTLOADER>\n  <CONFIGURATION>\n\n"
     "Usage: quarnel load <PACKAGE> <BOOTLOADER> <CONFIGURATION>" +
         kTryHelp},
    // Options given twice.
    {"BaseTwice", input({"object-link", "a.o", "--base", "1", "--base=2"}),
     "error: the argument '--base <BASE>' cannot be used multiple times\n\n" + kLinkUsage + kTryHelp},
    {"ShortAndLongOutput", input({"object-link", "a.o", "-o", "x", "--output", "y"}),
     "error: the argument '--output <OUTPUT>' cannot be used multiple times\n\n" + kLinkUsage + kTryHelp},
    {"DeviceTwice", input({"device-probe", "--device", "a", "--device", "b"}),
     "error: the argument '--device <DEVICE>' cannot be used multiple times\n\n"
     "Usage: quarnel device-probe [OPTIONS]" +
         kTryHelp},
    // Empty and missing values.
    {"EmptyPositionalPath", input({"object-inspect", ""}),
     "error: a value is required for '<OBJECT>' but none was supplied" + kTryHelp},
    {"EmptyObjectAmongObjects", input({"object-link", "a.o", "", "-o", "x", "--entry", "e"}),
     "error: a value is required for '<OBJECTS>...' but none was supplied" + kTryHelp},
    {"EmptyOptionPath", input({"object-link", "a.o", "--output=", "--entry", "e"}),
     "error: a value is required for '--output <OUTPUT>' but none was supplied" + kTryHelp},
    {"EmptyJoinedShortPath", input({"encoder-plan", "-o="}),
     "error: a value is required for '--output <OUTPUT>' but none was supplied" + kTryHelp},
    {"EmptySdkInEnvironment", input({"kernel-compile", "k.c", "out"}, {{"IPU_SDK_ENABLED", ""}}),
     "error: a value is required for '--sdk <SDK>' but none was supplied" + kTryHelp},
    {"OptionValueMissingAtEnd", input({"object-link", "a.o", "-o", "x", "--entry"}),
     "error: a value is required for '--entry <ENTRY>' but none was supplied" + kTryHelp},
    {"OptionValueMissingBeforeOption", input({"object-link", "a.o", "--entry", "--base", "1"}),
     "error: a value is required for '--entry <ENTRY>' but none was supplied" + kTryHelp},
    {"SymbolValueMissing", input({"object-link", "a.o", "--symbol"}),
     "error: a value is required for '--symbol <SYMBOL>' but none was supplied" + kTryHelp},
    // Texts and numbers must be UTF-8.
    {"NonUtf8Text", input({"object-link", "a.o", "-o", "x", "--entry", "ma\xFFin"}),
     "error: invalid UTF-8 was detected in one or more arguments\n\n" + kLinkUsage + kTryHelp},
    {"NonUtf8Flag", input({"kernel-compile", "k.c", "out", "--", "-O\xC3"}, kSdkSet),
     "error: invalid UTF-8 was detected in one or more arguments\n\n" + kCompileUsage + kTryHelp},
    {"NonUtf8Number", input({"object-link", "a.o", "--base", "1\xFF"}),
     "error: invalid UTF-8 was detected in one or more arguments\n\n" + kLinkUsage + kTryHelp},
    {"NonUtf8Device", input({"device-probe", "--device=/dev/\xFF"}),
     "error: invalid UTF-8 was detected in one or more arguments\n\nUsage: quarnel device-probe [OPTIONS]" +
         kTryHelp},
    // A bad value stops the reading where it is checked: an earlier one wins.
    {"FirstBadValueWins", input({"object-link", "--base=x", "--symbol=y"}),
     "error: invalid value 'x' for '--base <BASE>': invalid digit found in string" + kTryHelp},
    {"BadValueBeforeHelp", input({"object-link", "--base", "x", "-h"}),
     "error: invalid value 'x' for '--base <BASE>': invalid digit found in string" + kTryHelp},
};

// An empty fixture; the table drives every case.
class UsageErrorTest : public testing::TestWithParam<TextCase> {};

TEST_P(UsageErrorTest, PrintsToStandardErrorWithStatusTwo) {
  // Every usage error uses status 2 and standard error, whether the text is an error message or
  // the full help printed for an empty command line.
  expect_exit(GetParam().input, 2, ParserExit::Stream::kStderr, GetParam().want);
}

// Names each instance after its case, as for the help table.
INSTANTIATE_TEST_SUITE_P(All, UsageErrorTest, testing::ValuesIn(kUsageErrorCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Value checks: "invalid value '{}' for '{}': {}" ------------------------

struct ValueCase {
  // Used as the test name and printed by PrintTo.
  const char* name;
  // Arguments without the program path, which input() prepends in the test body.
  std::vector<std::string> words;
  // The value exactly as typed, echoed in the message; the reason may show the number as read
  // instead, such as -007 read as -7.
  const char* value;
  // The option as the message names it, with its value placeholder.
  const char* arg;
  // The explanation after the last colon, from the number or symbol parser or from the range
  // check.
  const char* reason;
};

// Prints only the name, for the same reason as the TextCase overload.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

// Worked limits: 0x100000000 and 4294967296 are both 2^32, one past the largest 32-bit value, so
// base overflows. Tiles accept a sign and are first read as a signed 64-bit number and then
// range-checked. 65536 and 70000 parse but fall outside 0..=65535; 9223372036854775808 is 2^63,
// one past the signed 64-bit maximum, so it overflows instead; -9223372036854775808 still fits and
// reaches the range check. The fixture's tiles and final-mark range up to 4294967295, so -1 and
// 4294967296 fail only the range check.
const ValueCase kValueCases[] = {
    {"BaseUpperCasePrefix", {"object-link", "a.o", "--base", "0X4C000"}, "0X4C000", "--base <BASE>",
     "invalid digit found in string"},
    {"BasePrefixAlone", {"object-link", "a.o", "--base", "0x"}, "0x", "--base <BASE>",
     "cannot parse integer from empty string"},
    {"BaseEmpty", {"object-link", "a.o", "--base="}, "", "--base <BASE>", "cannot parse integer from empty string"},
    {"BaseHexTooLarge", {"object-link", "a.o", "--base", "0x100000000"}, "0x100000000", "--base <BASE>",
     "number too large to fit in target type"},
    {"BaseDecimalTooLarge", {"object-link", "a.o", "--base", "4294967296"}, "4294967296", "--base <BASE>",
     "number too large to fit in target type"},
    {"BaseNegative", {"object-link", "a.o", "--base=-1"}, "-1", "--base <BASE>", "invalid digit found in string"},
    {"BaseWithBlank", {"object-link", "a.o", "--base", " 1"}, " 1", "--base <BASE>", "invalid digit found in string"},
    {"SymbolWithoutEquals", {"object-link", "a.o", "--symbol", "a"}, "a", "--symbol <SYMBOL>", "expected NAME=VALUE"},
    {"SymbolWithoutName", {"object-link", "a.o", "--symbol", "=1"}, "=1", "--symbol <SYMBOL>",
     "symbol name is empty"},
    {"SymbolWithoutValue", {"object-link", "a.o", "--symbol", "a="}, "a=", "--symbol <SYMBOL>",
     "cannot parse integer from empty string"},
    {"SymbolWithSecondEquals", {"object-link", "a.o", "--symbol", "a=b=1"}, "a=b=1", "--symbol <SYMBOL>",
     "invalid digit found in string"},
    {"SecondSymbolChecked", {"object-link", "a.o", "--symbol", "a=1", "--symbol", "b"}, "b", "--symbol <SYMBOL>",
     "expected NAME=VALUE"},
    {"PlanTilesPastRange", {"encoder-plan", "--tiles", "65536"}, "65536", "--tiles <TILES>", "65536 is not in 0..=65535"},
    {"PlanTilesHex", {"encoder-plan", "--tiles", "0x40"}, "0x40", "--tiles <TILES>", "invalid digit found in string"},
    {"PlanTilesEmpty", {"encoder-plan", "--tiles="}, "", "--tiles <TILES>", "cannot parse integer from empty string"},
    {"PlanTilesSignAlone", {"encoder-plan", "--tiles=+"}, "+", "--tiles <TILES>", "invalid digit found in string"},
    // The reason shows the number as read, the message the value as typed.
    {"PlanTilesSignAndZeros", {"encoder-plan", "--tiles=+070000"}, "+070000", "--tiles <TILES>",
     "70000 is not in 0..=65535"},
    {"PlanTilesPastSigned64", {"encoder-plan", "--tiles", "9223372036854775808"}, "9223372036854775808",
     "--tiles <TILES>", "number too large to fit in target type"},
    {"PlanTilesBelowSigned64", {"encoder-plan", "--tiles=-9223372036854775809"}, "-9223372036854775809",
     "--tiles <TILES>", "number too small to fit in target type"},
    {"PlanTilesLowestSigned64", {"encoder-plan", "--tiles=-9223372036854775808"}, "-9223372036854775808",
     "--tiles <TILES>", "-9223372036854775808 is not in 0..=65535"},
    {"FixtureTilesNegative", {"package-runtime-fixture", "k.o", "--tiles=-1"}, "-1", "--tiles <TILES>",
     "-1 is not in 0..=4294967295"},
    {"FinalMarkPastRange", {"load", "p", "b", "c", "--final-mark", "4294967296"}, "4294967296",
     "--final-mark <FINAL_MARK>", "4294967296 is not in 0..=4294967295"},
    {"FinalMarkNegativeZeroPadded", {"load", "p", "b", "c", "--final-mark=-007"}, "-007", "--final-mark <FINAL_MARK>",
     "-7 is not in 0..=4294967295"},
};

// An empty fixture, parameterised by ValueCase.
class ValueCheckTest : public testing::TestWithParam<ValueCase> {};

TEST_P(ValueCheckTest, ReportsValueArgumentAndReason) {
  const ValueCase& c = GetParam();
  // Invalid-value errors carry no usage line: the message goes straight from the reason to the
  // try-help hint, whose text matches kTryHelp.
  expect_exit(input(c.words), 2, ParserExit::Stream::kStderr,
              std::string("error: invalid value '") + c.value + "' for '" + c.arg + "': " + c.reason +
                  "\n\nFor more information, try '--help'.\n");
}

// Names each instance after its case.
INSTANTIATE_TEST_SUITE_P(All, ValueCheckTest, testing::ValuesIn(kValueCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Parsed commands ---------------------------------------------------------

template <class T>
std::string list(const std::vector<T>& items) {
  // Formats a vector on one line, such as ['a.o', 'b.o'] for strings or [('a', 1), ('b', 32)] for
  // name-value pairs, so lists compare as text inside describe.
  std::ostringstream out;
  out << "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A separator goes before every item except the first, so an empty vector prints as [].
    if (i != 0) out << ", ";
    // if constexpr discards the branch that does not apply when the template is instantiated, so
    // the pair branch using first and second is never compiled for strings.
    if constexpr (std::is_same_v<T, std::string>) {
      out << "'" << items[i] << "'";
    } else {
      out << "('" << items[i].first << "', " << items[i].second << ")";
    }
  }
  out << "]";
  return out.str();
}

// Every field of a command in one line, so a mismatch shows what differs.
std::string describe(const Command::Variant& command) {
  // The output is built in a string stream and returned, so two commands can be compared as
  // strings.
  std::ostringstream out;
  // Holds one overload per command type; any alternative of Command::Variant without an overload
  // here makes the std::visit call fail to compile, so a new command type must be added to this
  // struct as well.
  struct Describer {
    std::ostringstream& out;
    // An absent name prints none and an empty one prints '', so the two cases stay distinct in the
    // comparison.
    void operator()(const C::KernelCompile& c) {
      out << "KernelCompile '" << c.source << "' '" << c.output_directory << "' name="
          << (c.name ? "'" + *c.name + "'" : "none") << " sdk='" << c.sdk << "' flags=" << list(c.flags);
    }
    void operator()(const C::ObjectInspect& c) { out << "ObjectInspect '" << c.object << "'"; }
    void operator()(const C::ObjectLink& c) {
      out << "ObjectLink " << list(c.objects) << " output='" << c.output << "' base=" << c.base << " entry='"
          << c.entry << "' symbol=" << list(c.symbol);
    }
    void operator()(const C::EncoderPlan& c) { out << "EncoderPlan output='" << c.output << "' tiles=" << c.tiles; }
    void operator()(const C::EncoderReference&) { out << "EncoderReference"; }
    void operator()(const C::PackageInspect& c) { out << "PackageInspect '" << c.package << "'"; }
    void operator()(const C::PackageRuntimeFixture& c) {
      out << "PackageRuntimeFixture '" << c.object << "' output='" << c.output << "' tiles=" << c.tiles;
    }
    void operator()(const C::DeviceProbe& c) { out << "DeviceProbe device='" << c.device << "'"; }
    void operator()(const C::Load& c) {
      out << "Load '" << c.package << "' '" << c.bootloader << "' '" << c.configuration
          << "' final_mark=" << c.final_mark << " device='" << c.device << "'";
    }
  };
  // Dispatches to the overload matching the alternative held in the variant.
  std::visit(Describer{out}, command);
  return out.str();
}

// Pairs an input with the command it should parse to.
struct CommandCase {
  const char* name;
  ParserInput input;
  // The expected command, compared through describe rather than directly.
  Command::Variant want;
};

// Prints only the name, as for the other case types.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// 0x4C000 is 311296 in decimal, the value the decimal and plus-sign base cases spell out; it
// matches the default shown in the object-link help.
constexpr std::uint32_t kDefaultBase = 0x4C000;

// Builds the expected link of a.o to out with entry main and no symbols, so the base cases differ
// only in the number they expect.
C::ObjectLink link_with_base(std::uint32_t base) {
  return C::ObjectLink{.objects = {"a.o"}, .output = "out", .base = base, .entry = "main", .symbol = {}};
}

// Everything after the first "--" goes into flags as given, including a second "--", "-h", "--sdk"
// and an empty word, so in that case the SDK still comes from the environment. Short options take
// joined values as "-oout" or "-o=out". Paths and an environment SDK may hold bytes that are not
// valid UTF-8, unlike text and number values. Empty values are accepted for --name, --entry and
// --device. "help" after a subcommand is read as a path, not as the help command.
const CommandCase kCommandCases[] = {
    {"KernelCompileFlagsInOrder", input({"kernel-compile", "k.c", "out", "--sdk", "S", "--", "-O3", "--fast"}),
     C::KernelCompile{.source = "k.c", .output_directory = "out", .name = {}, .sdk = "S", .flags = {"-O3", "--fast"}}},
    {"KernelCompileDoubleDashAtEnd", input({"kernel-compile", "k.c", "out", "--sdk", "S", "--"}),
     C::KernelCompile{.source = "k.c", .output_directory = "out", .name = {}, .sdk = "S", .flags = {}}},
    {"KernelCompileEverythingAfterFirstDoubleDash",
     input({"kernel-compile", "--name=", "k.c", "out", "--", "x", "--", "-h", "--sdk", ""}, kSdkSet),
     C::KernelCompile{
         .source = "k.c", .output_directory = "out", .name = "", .sdk = "/opt/sdk", .flags = {"x", "--", "-h", "--sdk", ""}}},
    {"KernelCompileSdkFromEnvironment", input({"kernel-compile", "k.c", "out", "--name", "k"}, kSdkSet),
     C::KernelCompile{.source = "k.c", .output_directory = "out", .name = "k", .sdk = "/opt/sdk", .flags = {}}},
    {"KernelCompileOptionBeatsEnvironment", input({"kernel-compile", "--sdk=S", "k.c", "out"}, kSdkSet),
     C::KernelCompile{.source = "k.c", .output_directory = "out", .name = {}, .sdk = "S", .flags = {}}},
    {"KernelCompileNonUtf8SdkFromEnvironment", input({"kernel-compile", "k.c", "out"}, {{"IPU_SDK_ENABLED", "/s\xFF"}}),
     C::KernelCompile{.source = "k.c", .output_directory = "out", .name = {}, .sdk = "/s\xFF", .flags = {}}},
    {"ObjectInspectNonUtf8Path", input({"object-inspect", "dir/\xFF.o"}), C::ObjectInspect{.object = "dir/\xFF.o"}},
    {"ObjectInspectDashPath", input({"object-inspect", "-"}), C::ObjectInspect{.object = "-"}},
    {"ObjectLinkDefaults", input({"object-link", "a.o", "-o", "out", "--entry", "main"}), link_with_base(kDefaultBase)},
    {"ObjectLinkBaseLowerHex", input({"object-link", "a.o", "-oout", "--entry=main", "--base", "0x4c000"}),
     link_with_base(kDefaultBase)},
    {"ObjectLinkBaseUpperHex", input({"object-link", "a.o", "-o=out", "--entry", "main", "--base=0x4C000"}),
     link_with_base(kDefaultBase)},
    {"ObjectLinkBaseDecimal", input({"object-link", "a.o", "--output=out", "--entry", "main", "--base", "311296"}),
     link_with_base(kDefaultBase)},
    {"ObjectLinkBasePlus", input({"object-link", "a.o", "--output", "out", "--entry", "main", "--base", "+311296"}),
     link_with_base(kDefaultBase)},
    {"ObjectLinkBaseLeadingZeros", input({"object-link", "a.o", "-o", "out", "--entry", "main", "--base", "0x0004c000"}),
     link_with_base(kDefaultBase)},
    {"ObjectLinkBaseMaximum", input({"object-link", "a.o", "-o", "out", "--entry", "main", "--base", "0xffffffff"}),
     link_with_base(0xFFFFFFFF)},
    {"ObjectLinkObjectsAroundOptions",
     input({"object-link", "a.o", "-o", "out", "b.o", "--entry=", "c.o", "--", "-d.o"}),
     C::ObjectLink{.objects = {"a.o", "b.o", "c.o", "-d.o"}, .output = "out", .base = kDefaultBase, .entry = "", .symbol = {}}},
    {"ObjectLinkSymbolsInOrder",
     input({"object-link", "a.o", "-o", "out", "--entry", "main", "--symbol", "a=1", "--symbol=b=0x20",
            "--symbol", "my sym=+7"}),
     C::ObjectLink{.objects = {"a.o"},
                   .output = "out",
                   .base = kDefaultBase,
                   .entry = "main",
                   .symbol = {{"a", 1}, {"b", 32}, {"my sym", 7}}}},
    {"EncoderPlanDefaultTiles", input({"encoder-plan", "-o", "plan.json"}),
     C::EncoderPlan{.output = "plan.json", .tiles = 64}},
    {"EncoderPlanMostTiles", input({"encoder-plan", "--tiles", "65535", "-o", "p"}),
     C::EncoderPlan{.output = "p", .tiles = 65535}},
    {"EncoderPlanZeroTiles", input({"encoder-plan", "--tiles=+000", "-o", "p"}), C::EncoderPlan{.output = "p", .tiles = 0}},
    {"EncoderReference", input({"encoder-reference", "--"}), C::EncoderReference{}},
    {"PackageInspect", input({"package-inspect", "app.pkg"}), C::PackageInspect{.package = "app.pkg"}},
    {"PackageRuntimeFixtureDefaultTiles", input({"package-runtime-fixture", "k.o", "-o", "app.pkg"}),
     C::PackageRuntimeFixture{.object = "k.o", .output = "app.pkg", .tiles = 1472}},
    {"PackageRuntimeFixtureMostTiles", input({"package-runtime-fixture", "k.o", "-o", "p", "--tiles", "4294967295"}),
     C::PackageRuntimeFixture{.object = "k.o", .output = "p", .tiles = 4294967295}},
    {"DeviceProbeDefault", input({"device-probe"}), C::DeviceProbe{.device = "/dev/ipu0"}},
    {"DeviceProbeGiven", input({"device-probe", "--device", "/dev/ipu3"}), C::DeviceProbe{.device = "/dev/ipu3"}},
    {"LoadDefaults", input({"load", "app.pkg", "boot.elf", "config.bin"}),
     C::Load{.package = "app.pkg", .bootloader = "boot.elf", .configuration = "config.bin", .final_mark = 0,
             .device = "/dev/ipu0"}},
    {"LoadGiven", input({"load", "--final-mark", "70000", "p", "b", "--device=", "c"}),
     C::Load{.package = "p", .bootloader = "b", .configuration = "c", .final_mark = 70000, .device = ""}},
    {"LoadHelpWordIsAPath", input({"load", "help", "b", "c"}),
     C::Load{.package = "help", .bootloader = "b", .configuration = "c", .final_mark = 0, .device = "/dev/ipu0"}},
};

// An empty fixture, parameterised by CommandCase.
class CommandTest : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandTest, ParsesTypedFields) {
  // The parse has to succeed; any ParserExit counts as a failure.
  auto parsed = parse_command_line(GetParam().input);
  // gtest evaluates the streamed message only when the assertion fails, so this std::get runs only
  // when the result is a ParserExit and then prints why parsing stopped.
  ASSERT_TRUE(std::holds_alternative<Arguments>(parsed)) << std::get<ParserExit>(parsed).text;
  // Compares the one-line descriptions, so a mismatch prints every field of both commands side by
  // side.
  EXPECT_EQ(describe(std::get<Arguments>(parsed).command.value), describe(GetParam().want));
}

// Names each instance after its case.
INSTANTIATE_TEST_SUITE_P(All, CommandTest, testing::ValuesIn(kCommandCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- The name the program was started under ---------------------------------

struct NameCase {
  // Used as the test name and printed by PrintTo.
  const char* name;
  // The complete argument list, program name included; it may be empty.
  std::vector<std::string> args;
  // One whole usage line that must appear somewhere in the exit text.
  std::string want_usage;
};

// Prints only the name, as for the other case types.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

// A trailing slash and a trailing "." are dropped before the last path component is taken; ".." or
// a name that is not valid UTF-8 leaves no usable name. "/" and an empty list fall back to the
// top-level usage under its own fixed name.
const NameCase kNameCases[] = {
    {"LastComponent", {"/x/y/ipu-tool", "object-inspect"}, "Usage: ipu-tool object-inspect <OBJECT>"},
    {"TrailingSlashAndDot", {"bin/ipu-tool/./", "object-inspect"}, "Usage: ipu-tool object-inspect <OBJECT>"},
    // Without a usable name the program's own name stands in, and a
    // subcommand's usage shows the subcommand alone.
    {"ParentDirectory", {"/x/..", "object-inspect"}, "Usage: object-inspect <OBJECT>"},
    {"NonUtf8Name", {"/x/q\xFF", "object-inspect"}, "Usage: object-inspect <OBJECT>"},
    {"RootName", {"/", "frob"}, "Usage: quarnel-cli <COMMAND>"},
    {"NoArgumentsAtAll", {}, "Usage: quarnel-cli <COMMAND>"},
};

// An empty fixture, parameterised by NameCase.
class ProgramNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(ProgramNameTest, StartsUsageLines) {
  // The ParserInput is built directly rather than through input(), so the program path here is the
  // one under test and the list may be empty.
  auto parsed = parse_command_line(ParserInput{GetParam().args, {}});
  // Every name case is built to end in an exit: object-inspect without its object, an unknown
  // subcommand, or no command at all.
  ASSERT_TRUE(std::holds_alternative<ParserExit>(parsed));
  // The newlines on both sides make the whole line match, so a longer usage that merely starts
  // with the expected text does not pass.
  EXPECT_NE(std::get<ParserExit>(parsed).text.find("\n" + GetParam().want_usage + "\n"), std::string::npos)
      << std::get<ParserExit>(parsed).text;
}

INSTANTIATE_TEST_SUITE_P(All, ProgramNameTest, testing::ValuesIn(kNameCases),
                         [](const auto& p) { return std::string(p.param.name); });

// There is only one environment variable name, the one the kernel-compile SDK falls back on.
TEST(EnvironmentNames, AreTheTableFallbacks) {
  // The vector comparison also checks the count, so any extra name fails this test.
  EXPECT_EQ(environment_names(), std::vector<std::string_view>{"IPU_SDK_ENABLED"});
}

// ---- parse_u32 and parse_symbol ---------------------------------------------

struct U32Case {
  // Used as the test name and printed by PrintTo.
  const char* name;
  // The input text handed to parse_u32 unchanged.
  const char* text;
  // Either the number or the exact reason string.
  tl::expected<std::uint32_t, std::string> want;
};

// Prints only the name, as for the other case types.
void PrintTo(const U32Case& c, std::ostream* os) { *os << c.name; }

// Wraps a reason as the error side, so table entries read fails(reason) and convert to any
// tl::expected with a string error.
tl::unexpected<std::string> fails(const char* reason) { return tl::unexpected(std::string(reason)); }

// These reason texts are shared by the u32 and symbol tables, since parse_symbol passes on the
// reason from reading its value.
const char* const kEmpty = "cannot parse integer from empty string";
const char* const kInvalid = "invalid digit found in string";
const char* const kTooLarge = "number too large to fit in target type";

// The accepted form is an optional '+', then an optional lower-case "0x" for hex, then digits,
// with hex digits in either case; the plus may follow the prefix ("0x+10" reads as 16) but not
// precede it. Nothing after the prefix reports the empty-string reason, while a lone sign reports
// an invalid digit. A minus, blanks, an upper-case prefix or any other character is an invalid
// digit.
const U32Case kU32Cases[] = {
    {"Zero", "0", 0u},
    {"Decimal", "311296", 311296u},
    {"DecimalMaximum", "4294967295", 4294967295u},
    {"DecimalLeadingZeros", "0000000000000000000042", 42u},
    {"DecimalPlus", "+17", 17u},
    {"HexLower", "0xabcdef", 0xABCDEFu},
    {"HexUpperDigits", "0xABCDEF", 0xABCDEFu},
    {"HexMaximum", "0xFFFFFFFF", 0xFFFFFFFFu},
    {"HexLeadingZeros", "0x000000000001", 1u},
    {"HexPlusAfterPrefix", "0x+10", 16u},
    {"Empty", "", fails(kEmpty)},
    {"PrefixAlone", "0x", fails(kEmpty)},
    {"PlusAlone", "+", fails(kInvalid)},
    {"MinusAlone", "-", fails(kInvalid)},
    {"PrefixAndPlusAlone", "0x+", fails(kInvalid)},
    {"Negative", "-1", fails(kInvalid)},
    {"HexNegative", "0x-1", fails(kInvalid)},
    {"UpperCasePrefix", "0X10", fails(kInvalid)},
    {"PlusBeforePrefix", "+0x10", fails(kInvalid)},
    {"DoublePlus", "++1", fails(kInvalid)},
    {"LeadingBlank", " 1", fails(kInvalid)},
    {"TrailingBlank", "1 ", fails(kInvalid)},
    {"HexDigitInDecimal", "12a", fails(kInvalid)},
    {"NonHexDigit", "0xg", fails(kInvalid)},
    {"NonAsciiDigit", "\xD9\xA3", fails(kInvalid)},
    {"DecimalOverflow", "4294967296", fails(kTooLarge)},
    {"HexOverflow", "0x100000000", fails(kTooLarge)},
    // Left to right: whichever of a bad character and an overflow comes first.
    {"OverflowBeforeBadCharacter", "42949672950x", fails(kTooLarge)},
    {"BadCharacterBeforeOverflow", "4x294967296000", fails(kInvalid)},
};

// An empty fixture, parameterised by U32Case.
class ParseU32Test : public testing::TestWithParam<U32Case> {};

// tl::expected equality compares the held value or the held error, so both the number and the
// reason text must match.
TEST_P(ParseU32Test, ReadsOrGivesReason) { EXPECT_EQ(parse_u32(GetParam().text), GetParam().want); }

// Names each instance after its case.
INSTANTIATE_TEST_SUITE_P(All, ParseU32Test, testing::ValuesIn(kU32Cases),
                         [](const auto& p) { return std::string(p.param.name); });

// Cases for splitting NAME=VALUE text into a name and a 32-bit value.
struct SymbolCase {
  const char* name;
  const char* text;
  // Either the name and value pair or the exact reason string.
  tl::expected<std::pair<std::string, std::uint32_t>, std::string> want;
};

// Prints only the name, as for the other case types.
void PrintTo(const SymbolCase& c, std::ostream* os) { *os << c.name; }

using Symbol = std::pair<std::string, std::uint32_t>;

// The text splits at the first '=': the name keeps its blanks and the rest goes to parse_u32, so
// "a=b=1" hands over "b=1" and "a==1" hands over "=1", both invalid digits. Text without '=',
// including the empty string, reports expected NAME=VALUE. An empty name is reported before the
// value is read, so "=" names the empty name rather than the empty value.
const SymbolCase kSymbolCases[] = {
    {"Decimal", "a=1", Symbol{"a", 1}},
    {"Hex", "b=0x20", Symbol{"b", 32}},
    {"BlanksKeptInName", " my sym =0x10", Symbol{" my sym ", 16}},
    {"NoEquals", "a", fails("expected NAME=VALUE")},
    {"Empty", "", fails("expected NAME=VALUE")},
    {"EmptyName", "=1", fails("symbol name is empty")},
    {"EmptyNameAndValue", "=", fails("symbol name is empty")},
    {"EmptyValue", "a=", fails(kEmpty)},
    {"SecondEquals", "a=b=1", fails(kInvalid)},
    {"EqualsInValue", "a==1", fails(kInvalid)},
    {"ValueTooLarge", "a=0x100000000", fails(kTooLarge)},
};

// An empty fixture, parameterised by SymbolCase.
class ParseSymbolTest : public testing::TestWithParam<SymbolCase> {};

// Compares both outcomes the same way as the u32 test: a name and value on success, the reason
// text on failure.
TEST_P(ParseSymbolTest, SplitsAtFirstEquals) { EXPECT_EQ(parse_symbol(GetParam().text), GetParam().want); }

// Names each instance after its case.
INSTANTIATE_TEST_SUITE_P(All, ParseSymbolTest, testing::ValuesIn(kSymbolCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quarnel
