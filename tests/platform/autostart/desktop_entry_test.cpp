/*
 * Checks the text rules of desktop entry files: splitting an Exec value into arguments, and
 * escaping strings and reading them back.
 */
#include "vez/platform/desktop_entry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace vez {
namespace {

TEST(DesktopEntry, SplitExecResolvesQuotesAndRefusesMalformedLines) {
  struct Case {
    const char* exec;
    std::optional<std::vector<std::string>> args;
  };
  // Blanks in a row separate once, and a quoted pair with nothing inside is one empty argument,
  // while an empty line has none. Refused are an open quote, text right after a closing quote, and
  // ; or $ outside quotes.
  const std::array cases = {
      Case{"vizara-vez --minimized", std::vector<std::string>{"vizara-vez", "--minimized"}},
      Case{"\"/a b/c\"  --minimized ", std::vector<std::string>{"/a b/c", "--minimized"}},
      Case{"\"q\\\"\\`\\$\\\\\" x", std::vector<std::string>{"q\"`$\\", "x"}},
      Case{"\"100%%\" 5%%", std::vector<std::string>{"100%", "5%"}},
      Case{"\"\"", std::vector<std::string>{""}},
      Case{"", std::vector<std::string>{}},
      Case{"\"unclosed", std::nullopt},
      Case{"\"a\"b", std::nullopt},
      Case{"a;b", std::nullopt},
      Case{"$HOME/vez", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_entry_split_exec(c.exec), c.args) << c.exec;
}

TEST(DesktopEntry, StringEscapesRoundTrip) {
  const std::array<std::pair<std::string, std::string>, 4> cases = {{
      {"a\\b\nc\td\re", "a\\\\b\\nc\\td\\re"},
      {" leading blank", "\\sleading blank"},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      {"", ""},
  }};
  for (const auto& [plain, escaped] : cases) {
    EXPECT_EQ(desktop_entry_escape_string(plain), escaped);
    EXPECT_EQ(desktop_entry_unescape_string(escaped), plain);
  }
  // Kept out of the table because it cannot round trip: the invalid byte becomes the UTF-8
  // replacement character.
  EXPECT_EQ(desktop_entry_escape_string("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace vez
