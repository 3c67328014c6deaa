/*
 * Runs normalize_hostname over one shared table of inputs and expected results, held as raw UTF-8
 * bytes. The first test compares each result with its row; the second feeds the result back in and
 * expects no change. A row added to the table is therefore checked for both properties at once.
 */
#include "vez/domain/normalize_hostname.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace vez {
namespace {

// Both views are built from literals, so a text ends at its first NUL byte. Some rows split a
// literal after a hex escape, because in "\x9Cber" the letters b and e would be read as further
// hex digits.
struct NormaliseCase {
  const char* what;
  std::string_view input;
  std::string_view expected;
};

// Inputs and results are UTF-8; every row keeps the number of characters.
constexpr std::array kCases{
    NormaliseCase{"empty stays empty", "", ""},
    NormaliseCase{"blank becomes hyphen, ASCII capitals fold", "My Laptop", "my-laptop"},
    NormaliseCase{"two blanks are two hyphens, no collapsing", "  ", "--"},
    NormaliseCase{"no trimming", " pc ", "-pc-"},
    NormaliseCase{"underscore becomes hyphen", "my_laptop", "my-laptop"},
    NormaliseCase{"hyphen and full stop stay", "a.b-c", "a.b-c"},
    NormaliseCase{"punctuation and symbols become hyphens", "a+b@c!d$", "a-b-c-d-"},
    NormaliseCase{"controls become hyphens", "tab\there\n", "tab-here-"},
    NormaliseCase{"ASCII digits stay", "PC-2024", "pc-2024"},
    NormaliseCase{"non-ASCII capitals keep their case", "\xC3\x9C" "ber \xCE\xA3", "\xC3\x9C" "ber-\xCE\xA3"},
    NormaliseCase{"fullwidth capital is not ASCII", "\xEF\xBC\xA1", "\xEF\xBC\xA1"},
    NormaliseCase{"precomposed accented letter stays", "caf\xC3\xA9", "caf\xC3\xA9"},
    NormaliseCase{"non-alphabetic combining mark becomes hyphen", "cafe\xCC\x81", "cafe-"},
    NormaliseCase{"alphabetic combining marks stay (Devanagari)", "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\x82",
                  "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\x82"},
    NormaliseCase{"CJK letters stay", "\xE6\x9D\xB1\xE4\xBA\xAC", "\xE6\x9D\xB1\xE4\xBA\xAC"},
    NormaliseCase{"Nd outside ASCII stays", "pc\xD9\xA3", "pc\xD9\xA3"},
    NormaliseCase{"Nl stays", "\xE2\x85\xAB", "\xE2\x85\xAB"},
    NormaliseCase{"No stays", "x\xC2\xB2\xC2\xBD", "x\xC2\xB2\xC2\xBD"},
    NormaliseCase{"symbol outside ASCII becomes one hyphen", "tea\xE2\x98\x95", "tea-"},
    NormaliseCase{"four-byte symbol becomes one hyphen", "hi\xF0\x9F\x98\x80!", "hi--"},
    NormaliseCase{"no-break space becomes hyphen", "a\xC2\xA0" "b", "a-b"},
    NormaliseCase{"stray byte becomes hyphen", "a\xFF" "b", "a-b"},
    NormaliseCase{"truncated sequence becomes hyphen", "a\xC3", "a-"},
};

TEST(NormalizeHostnameTest, MapsEveryCharacter) {
  for (const auto& c : kCases) {
    // The row's description is printed on failure, since the bytes alone may be hard to read.
    EXPECT_EQ(normalize_hostname(c.input), c.expected) << c.what;
  }
}

// Names can be normalised again without harm: "My Laptop" gives "my-laptop", whose hyphen and
// small letters map to themselves.
TEST(NormalizeHostnameTest, IsIdempotent) {
  for (const auto& c : kCases) {
    const std::string once = normalize_hostname(c.input);
    EXPECT_EQ(normalize_hostname(once), once) << c.what;
  }
}

}  // namespace
}  // namespace vez
