/*
 * Tests json_text, which turns an ordered JSON value into text: two-space indentation, keys in
 * insertion order, and no trailing newline. It escapes only what JSON requires and returns an
 * error for strings that are not valid UTF-8.
 */
#include "json-text.h"

#include <gtest/gtest.h>

namespace quarnel {
namespace {

// Keys keep insertion order, zeta before alpha, and empty containers stay inline as [] and {}.
TEST(JsonText, WritesNestedValuesInTheSystemForm) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["zeta"] = "Dedovozu";
  value["alpha"] = nlohmann::ordered_json::array({".text", ".data"});
  value["empty_list"] = nlohmann::ordered_json::array();
  value["empty_map"] = nlohmann::ordered_json::object();
  value["numbers"] = nlohmann::ordered_json::array({1u, 4294967295u});
  value["nested"] = {{"0", {{"Tile", {{"index", 3}}}}}};
  const char* want =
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
      "}";
  EXPECT_EQ(json_text(value).value(), want);
}

TEST(JsonText, EscapesOnlyQuotesBackslashesAndControlBytes) {
  std::string raw = "q\" b\\ s/ \b\t\n\f\r \x01\x1f \x7f \xC3\xA9";
  nlohmann::ordered_json value = nlohmann::ordered_json::array({raw});
  EXPECT_EQ(json_text(value).value(),
            "[\n  \"q\\\" b\\\\ s/ \\b\\t\\n\\f\\r \\u0001\\u001f \x7f \xC3\xA9\"\n]");
}

// A lone 0xFF byte makes the writer fail, and its own message, which contains "invalid UTF-8", is
// returned as the error.
TEST(JsonText, ReportsTheWritersTextForInvalidUtf8) {
  nlohmann::ordered_json value = nlohmann::ordered_json::array({std::string("\xFF")});
  auto text = json_text(value);
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().message().find("invalid UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace quarnel
