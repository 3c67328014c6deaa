#include "vez/base/windows_command_line.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace vez {
namespace {

// The C runtime's rules for the arguments after the program name: blanks and tabs separate
// arguments outside quotes; 2n backslashes before a quote give n backslashes and the quote
// toggles quoting; 2n+1 give n backslashes and a literal quote; other backslashes are literal.
std::vector<std::string> parse_arguments(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg.push_back('"');
        } else {
          quoted = !quoted;
        }
        continue;
      }
      arg.append(backslashes, '\\');
      if (i == line.size()) break;
      if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
      arg.push_back(line[i]);
    }
    args.push_back(arg);
  }
  return args;
}

TEST(WindowsCommandLine, BuildsWhatTheRuntimeParsesBack) {
  struct Case {
    std::vector<std::string> args;
    std::string tail;  // the command line after the quoted program
  };
  const std::array cases = {
      Case{{"advfirewall", "firewall", "delete", "rule", "name=VIZARA-VEZ-Allow-UDP"},
           " advfirewall firewall delete rule name=VIZARA-VEZ-Allow-UDP"},
      Case{{"name=RizoDiruvar-my net", "static"}, " \"name=RizoDiruvar-my net\" static"},
      Case{{""}, " \"\""},
      Case{{"a\"b"}, " \"a\\\"b\""},
      Case{{"C:\\no\\quotes\\needed"}, " C:\\no\\quotes\\needed"},
      Case{{"C:\\some dir\\"}, " \"C:\\some dir\\\\\""},
      Case{{"a\\\\\"b"}, " \"a\\\\\\\\\\\"b\""},
      Case{{"tab\there", "line\nfeed"}, " \"tab\there\" \"line\nfeed\""},
      Case{{"-Command", "Set-NetConnectionProfile -InterfaceAlias 'RizoDiruvar-it''s' -NetworkCategory Private"},
           " -Command \"Set-NetConnectionProfile -InterfaceAlias 'RizoDiruvar-it''s' -NetworkCategory Private\""},
  };
  const std::string program = "C:\\Windows\\System32\\netsh.exe";
  for (const Case& c : cases) {
    const auto line = windows_command_line(program, c.args);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "\"" + program + "\"" + c.tail);
    EXPECT_EQ(parse_arguments(c.tail), c.args) << *line;
  }
}

TEST(WindowsCommandLine, RefusesWhatACommandLineCannotCarry) {
  EXPECT_FALSE(windows_command_line("C:\\odd\"name.exe", {}).has_value());
  EXPECT_FALSE(windows_command_line("netsh", {std::string("a\0b", 3)}).has_value());
  EXPECT_EQ(windows_command_line("C:\\Program Files\\x.exe", {}), "\"C:\\Program Files\\x.exe\"");
}

}  // namespace
}  // namespace vez
