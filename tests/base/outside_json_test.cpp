// JSON text from outside: one value and nothing after it, no NUL byte, at most 64 levels of
// nesting, and text far deeper than that refused with a clear message instead of a crash.
#include "vez/base/outside_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vez {
namespace {

using namespace std::string_literals;
using nlohmann::json;

// `levels` arrays, one inside the other, around `inner`.
std::string nested_arrays(std::size_t levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(OutsideJson, TakesOneValueWithinTheDepthLimit) {
  struct Case {
    const char* name;
    std::string text;
    json value;
  };
  const std::vector<Case> cases{
      {"object_with_blanks_around", " {\"a\":[1,{\"b\":null}]} \r\n", json{{"a", {1, {{"b", nullptr}}}}}},
      {"plain_text_value", R"("text")", json("text")},
      {"exactly_64_levels", nested_arrays(64), json::parse(nested_arrays(64))},
      // Brackets inside strings open nothing; an escaped quote does not end the string.
      {"brackets_inside_a_string", "[\"" + std::string(100, '[') + "\\\"{{{\"]", json{std::string(100, '[') + "\"{{{"}},
      {"escaped_nul_is_a_character", R"(["a\u0000b"])", json{"a\0b"s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_outside_json(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, c.value);
  }
}

TEST(OutsideJson, RefusesWhatTheReaderWouldCutOffOrCouldNotWalk) {
  struct Case {
    const char* name;
    std::string text;
    std::string message_start;  // empty: the reader's own message
  };
  const std::vector<Case> cases{
      {"text_after_a_nul", "{}\0junk"s, "unexpected NUL byte at byte 2"},
      {"nul_at_the_end", "{}\0"s, "unexpected NUL byte at byte 2"},
      {"nul_inside_a_string", "[\"a\0b\"]"s, "unexpected NUL byte at byte 3"},
      {"65_levels", nested_arrays(65), "arrays and objects nest deeper than 64 levels at byte 64"},
      {"100000_levels_of_arrays", nested_arrays(100000), "arrays and objects nest deeper than 64 levels at byte 64"},
      {"100000_levels_unclosed", std::string(100000, '['), "arrays and objects nest deeper than 64 levels"},
      {"objects_and_arrays_mixed", [] {
         std::string text;
         for (int i = 0; i < 50000; ++i) text += "{\"a\":[";
         return text;
       }(),
       "arrays and objects nest deeper than 64 levels at byte "},
      {"text_after_the_value", "{} x", ""},
      {"two_values", "{} {}", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_outside_json(c.text);
    ASSERT_FALSE(parsed);
    if (c.message_start.empty()) {
      EXPECT_TRUE(parsed.error().starts_with("[json.exception.parse_error.")) << parsed.error();
    } else {
      EXPECT_TRUE(parsed.error().starts_with(c.message_start)) << parsed.error();
    }
  }
}

}  // namespace
}  // namespace vez
