#include "vez/base/quoted_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace vez {
namespace {

struct QuoteCase {
  const char* name;
  std::string_view text;
  std::string_view quoted;
};

// The error diagnostics and the command runner's argument lists had one copy each; the runner's
// also escaped the C1 controls, and now both do.
TEST(QuotedText, EscapesQuotesBackslashesAndControls) {
  using namespace std::string_view_literals;
  const std::array cases = {
      QuoteCase{"empty", "", R"("")"},
      QuoteCase{"plain and multibyte text as it is", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC",
                "\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\""},
      QuoteCase{"quotes and backslashes", R"(say "hi" C:\)", R"("say \"hi\" C:\\")"},
      QuoteCase{"named controls", "\n\r\t\0"sv, R"("\n\r\t\0")"},
      QuoteCase{"other C0 controls and DEL", "\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      QuoteCase{"C1 controls", "a\xC2\x80 \xC2\x85 \xC2\x9F", R"("a\u{80} \u{85} \u{9f}")"},
      QuoteCase{"no-break space is not a control", "\xC2\xA0", "\"\xC2\xA0\""},
      QuoteCase{"bytes that are not UTF-8 as they are", "\xC2\xFF\xC2", "\"\xC2\xFF\xC2\""},
  };
  for (const QuoteCase& c : cases) EXPECT_EQ(quote_text(c.text), c.quoted) << c.name;
}

}  // namespace
}  // namespace vez
