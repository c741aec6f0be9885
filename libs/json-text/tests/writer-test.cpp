/*
 * Checks the JSON writer's output byte for byte. A table of cases drives the writer through Value,
 * whose serialize only calls a stored lambda. Each case goes through text_of for the exact text,
 * and through a counting Writer and a string-backed Writer to check that size() matches the bytes
 * written. A second table puts an invalid UTF-8 string between valid ones and expects text_of to
 * fail with the message for that string alone. A last test checks that text_of's second argument
 * leaves spare capacity past the text.
 */
#include "json_text/writer.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

namespace json_text {
namespace {

// A value whose JSON form is whatever `write` does, so a case can drive the writer directly.
struct Value {
  std::function<void(Writer&)> write;
  void serialize(Writer& writer) const { write(writer); }
};

// The lambda captures its own copy of text, so the case table does not depend on the argument's
// lifetime.
Value one_string(std::string text) {
  return {[text](Writer& w) { w.string(text); }};
}

struct LayoutCase {
  const char* name;
  Value value;
  std::string want;
};
// Lets gtest name a failing case by its name field instead of printing the struct's bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// Each want is the exact text. It uses two spaces of indent per level and one space after a key's
// colon, has no trailing newline, and writes an empty container as [] or {} on one line.
const LayoutCase kLayoutCases[] = {
    {"TopLevelString", one_string("Dedovozu"), "\"Dedovozu\""},
    {"TopLevelNumbers", {[](Writer& w) { w.numbers(std::array<std::uint64_t, 3>{0, 10, 18446744073709551615u}); }},
     "[\n  0,\n  10,\n  18446744073709551615\n]"},
    {"EmptyContainers",
     {[](Writer& w) {
        w.begin_array();
        w.begin_array();
        w.end_array();
        w.begin_object();
        w.end_object();
        // strings() writes a whole array, so an empty vector gives [] just as a bare begin_array
        // and end_array do.
        w.strings(std::vector<std::string>{});
        w.end_array();
      }},
     "[\n  [],\n  {},\n  []\n]"},
    {"NestedMembers",
     {[](Writer& w) {
        w.begin_object();
        // Keys come out in call order, zeta before alpha, so the writer does not sort members.
        w.key("zeta");
        w.string("Dedovozu");
        w.key("alpha");
        w.strings(std::vector<std::string>{".text", ".data"});
        w.key("empty_list");
        w.numbers(std::vector<std::uint32_t>{});
        w.key("empty_map");
        w.begin_object();
        w.end_object();
        w.key("numbers");
        // 4294967295 is the largest uint32 value and must print in full.
        w.numbers(std::vector<std::uint32_t>{1, 4294967295u});
        w.key("nested");
        w.begin_object();
        // A key made only of digits is still written as a quoted string.
        w.key("0");
        w.begin_object();
        w.key("Tile");
        w.begin_object();
        w.key("index");
        w.number(3);
        w.end_object();
        w.end_object();
        w.end_object();
        w.end_object();
      }},
     "{\n"
     "  \"zeta\": \"Dedovozu\",\n"
     "  \"alpha\": [\n"
     "    \".text\",\n"
     "    \".data\"\n"
     "  ],\n"
     "  \"empty_list\": [],\n"
     "  \"empty_map\": {},\n"
     "  \"numbers\": [\n"
     "    1,\n"
     "    4294967295\n"
     "  ],\n"
     "  \"nested\": {\n"
     "    \"0\": {\n"
     "      \"Tile\": {\n"
     "        \"index\": 3\n"
     "      }\n"
     "    }\n"
     "  }\n"
     "}"},
    {"ObjectsInArrays",
     {[](Writer& w) {
        w.begin_array();
        // The second object is an array element, so it follows a comma and a newline at the
        // array's indent.
        for (std::uint64_t i = 0; i < 2; ++i) {
          w.begin_object();
          w.key("i");
          w.number(i);
          w.end_object();
        }
        w.end_array();
      }},
     "[\n  {\n    \"i\": 0\n  },\n  {\n    \"i\": 1\n  }\n]"},
    {"DeepNesting",  // deeper than the writer's run of spaces
     {[](Writer& w) {
        for (int i = 0; i < 20; ++i) w.begin_array();
        w.number(7);
        for (int i = 0; i < 20; ++i) w.end_array();
      }},
     [] {
       std::string text;
       // Opening level i+1 appends a bracket, a newline and 2*(i+1) spaces: level 1 gets 2 spaces
       // and level 20 gets 40, where the 7 sits.
       for (int i = 0; i < 20; ++i) text += "[\n" + std::string(2 * (i + 1), ' ');
       text += "7";
       // Each closing bracket sits on its own line indented 2*i spaces, from 38 for the innermost
       // down to 0 for the outermost.
       for (int i = 19; i >= 0; --i) text += "\n" + std::string(2 * i, ' ') + "]";
       return text;
     }()},
    {"QuotesBackslashesAndShortEscapes", one_string("q\" b\\ \b\t\n\f\r"), R"("q\" b\\ \b\t\n\f\r")"},
    {"EveryOtherControlByte",
     one_string(std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x0b\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19"
                            "\x1a\x1b\x1c\x1d\x1e\x1f",
                            27)),
     R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\u000b\u000e\u000f\u0010\u0011\u0012\u0013\u0014\u0015)"
     R"(\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f")"},
    {"SolidusDeleteAndNonAsciiUnchanged", one_string("a/b \x7f \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"),
     "\"a/b \x7f \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\""},
    // The lowest code point of each length sits right at the edge of the overlong forms.
    {"LowestMultiByteCodePoints", one_string("\xC2\x80 \xE0\xA0\x80 \xF0\x90\x80\x80"),
     "\"\xC2\x80 \xE0\xA0\x80 \xF0\x90\x80\x80\""},
    {"EscapesBetweenRuns", one_string("\x1f" "ab\"\"cd\\"), R"("\u001fab\"\"cd\\")"},
    {"EscapedKey",
     {[](Writer& w) {
        w.begin_object();
        // A key is escaped like a string value, and the empty value still prints as two quotes.
        w.key("a\"\n");
        w.string("");
        w.end_object();
      }},
     "{\n  \"a\\\"\\n\": \"\"\n}"},
};

// Parameterized over kLayoutCases, so every case runs through both tests below.
class WriterLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(WriterLayout, WritesTheSystemsTextForm) {
  // On failure the writer's message is printed before the test stops.
  Result<std::string> text = text_of(GetParam().value);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, GetParam().want);
}

// The measured size is what storage is reserved for: a short count would make
// the string grow again while the text is written.
TEST_P(WriterLayout, CountsExactlyTheBytesItWrites) {
  // A Writer built without a string only counts bytes, so after serializing it must report the
  // length of the expected text.
  Writer measure;
  GetParam().value.serialize(measure);
  EXPECT_EQ(measure.size(), GetParam().want.size());
  std::string text;
  // A Writer over a string both appends and counts, so its count must equal the bytes actually
  // appended.
  Writer writer(text);
  GetParam().value.serialize(writer);
  EXPECT_EQ(writer.size(), text.size());
}

// Each generated test is named after its case, so case names must be unique and usable as gtest
// names.
INSTANTIATE_TEST_SUITE_P(All, WriterLayout, testing::ValuesIn(kLayoutCases),
                         [](const auto& p) { return std::string(p.param.name); });

struct InvalidCase {
  const char* name;
  std::string text;
  std::string message;
};
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

// Each message gives the first rejected byte's index within its own string and that byte's value;
// a sequence cut off at the end reports its last byte instead. Some bad forms are caught at index
// 1 (OverlongThreeBytes, Surrogate) and others at the lead byte (OverlongLead,
// LeadPastTheLastCodePoint).
const InvalidCase kInvalidCases[] = {
    {"ByteNeverInUtf8", "\xFF", "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF"},
    {"LoneContinuation", "ab\x80", "[json.exception.type_error.316] invalid UTF-8 byte at index 2: 0x80"},
    {"OverlongLead", "\xC0\xAF", "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xC0"},
    {"OverlongThreeBytes", "\xE0\x80\x80", "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0x80"},
    {"OverlongFourBytes", "\xF0\x80\x80\x80", "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0x80"},
    {"Surrogate", "x\xED\xA0\x80", "[json.exception.type_error.316] invalid UTF-8 byte at index 2: 0xA0"},
    {"PastTheLastCodePoint", "\xF4\x90\x80\x80", "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0x90"},
    {"LeadPastTheLastCodePoint", "\xF5\x80", "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xF5"},
    {"AsciiInsideASequence", "\xE2\x82" "A", "[json.exception.type_error.316] invalid UTF-8 byte at index 2: 0x41"},
    {"CutOffAtTheEnd", "ok\xE2\x82", "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0x82"},
    {"LeadAtTheEnd", "\xC3", "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0xC3"},
};

class WriterInvalidUtf8 : public testing::TestWithParam<InvalidCase> {};

TEST_P(WriterInvalidUtf8, FailsWithTheWritersText) {
  Value value{[](Writer& w) {
    w.begin_array();
    w.string("fine");
    // The bad string follows a valid one, and LoneContinuation still reports index 2, so indices
    // count from the start of that string, not of the output.
    w.string(GetParam().text);
    w.string("\xFF");  // only the first bad string is reported
    w.end_array();
  }};
  Result<std::string> text = text_of(value);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), GetParam().message);
  // The writer's failure carries no chain of causes.
  EXPECT_TRUE(text.error().causes().empty());
}

INSTANTIATE_TEST_SUITE_P(All, WriterInvalidUtf8, testing::ValuesIn(kInvalidCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(WriterSpare, LeavesRoomForWhatTheCallerAppends) {
  const std::string name(1000, 'n');
  // One spare byte is requested: the name plus its two quotes is 1002 bytes, so the capacity must
  // reach at least 1003.
  Result<std::string> text = text_of(one_string(name), 1);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), name.size() + 2);
  EXPECT_GE(text->capacity(), text->size() + 1);
}

}  // namespace
}  // namespace json_text
