/*
 * Checks how start at login is switched on and off on Linux by writing or removing a desktop entry
 * file in an autostart folder. The tests share a fixture with a temporary home folder and a log
 * sink, so a call is judged by its result, by the file left on disk and by the messages logged.
 * Most tests pass the folder and the executable path in; the last two reach the user's own folder
 * through environment variables that point into the temporary home for that time.
 */
#include "vez/platform/autostart.hpp"

#include "vez/logging/log.hpp"
#include "vez/platform/desktop_entry.hpp"

#include <gtest/gtest.h>

#include "vez/logging/line_safety.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vez {
namespace {

namespace fs = std::filesystem;

// A path that cannot be opened gives an empty string, not an error, so a missing entry looks like
// one without an Exec key.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so it is flushed and closed before the function returns and the code
// under test reads the whole content.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Copies the messages, as the views handed to write() need not outlive the call.
class RecordingSink final : public log::Sink {
 public:
  void write(log::Level, std::string_view, std::string_view message) override {
    messages.emplace_back(message);
  }
  std::vector<std::string> messages;
};

// Sets a variable, or unsets it when value is null, and puts the former state back at the end of
// the scope. A variable that did not exist before is unset again, not left empty. The name is kept
// as a bare pointer and must outlive the object; the tests pass literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string, because the setenv or unsetenv below may invalidate the pointer from
    // getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A temporary home folder; the entry goes to its .config/autostart.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so home_ is taken from pattern
    // only after the call.
    std::string pattern = (fs::temp_directory_path() / "vez-autostart-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    dir_ = home_ / ".config" / "autostart";
    log::set_sink(sink_);
  }
  void TearDown() override {
    log::set_sink(nullptr);
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  fs::path entry() const { return dir_ / kAutostartEntryName; }

  // The arguments of the entry's Exec line as a desktop would run them.
  std::optional<std::vector<std::string>> exec_arguments() const {
    const auto raw = desktop_entry_value(read_file(entry()), "Exec");
    if (!raw) return std::nullopt;
    // Undoes the writer's two steps in reverse order: \\$ in the file is unescaped to \$, and the
    // split then resolves that to a plain $.
    return desktop_entry_split_exec(desktop_entry_unescape_string(*raw));
  }

  fs::path home_;
  fs::path dir_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(AutostartTest, EntryRoundTripsPathsWithBlanksQuotesAndShellCharacters) {
  const std::array<fs::path, 7> executables = {
      "/opt/vizara vez/bin/vizara-vez",
      "/home/ann/it's \"quoted\"/vizara-vez",
      "/tmp/back\\slash/vizara-vez",
      "/tmp/$HOME/`id`/vizara-vez",
      "/tmp/100%/%u/vizara-vez",
      "/tmp/tab\tand\nline feed/vizara-vez",
      "/tmp/ ;|&<>*?#~/vizara-vez",
  };
  for (const fs::path& executable : executables) {
    // Cleared so that the comparison at the end of the pass proves exactly one message for this
    // path.
    sink_->messages.clear();
    ASSERT_TRUE(set_autostart(true, dir_, executable).has_value()) << executable;
    EXPECT_TRUE(is_autostart_registered(dir_));
    const auto args = exec_arguments();
    ASSERT_TRUE(args.has_value()) << read_file(entry());
    EXPECT_EQ(*args, (std::vector<std::string>{executable.string(), "--minimized"}));
    EXPECT_EQ(sink_->messages,
              std::vector<std::string>{log::escape_control_characters("Registered Windows autostart: " +
                                                                      autostart_command(executable))});
  }
}

TEST_F(AutostartTest, ExecLineIsQuotedThenEscaped) {
  struct Case {
    const char* executable;
    const char* line;
  };
  // For /a$b, quoting gives \$ and escaping then doubles the backslash, so \\$ stands in the file.
  // A percent sign is doubled instead, and with no backslash added the escaping leaves it alone.
  const std::array cases = {
      Case{"/opt/vizara vez/vez", "Exec=\"/opt/vizara vez/vez\" --minimized"},
      Case{"/a\"b", "Exec=\"/a\\\\\"b\" --minimized"},       // \" then the backslash escaped
      Case{"/a\\b", "Exec=\"/a\\\\\\\\b\" --minimized"},     // four backslashes in the file
      Case{"/a$b`c", "Exec=\"/a\\\\$b\\\\`c\" --minimized"},
      Case{"/50%", "Exec=\"/50%%\" --minimized"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(set_autostart(true, dir_, fs::path(c.executable)).has_value());
    const std::string content = read_file(entry());
    // The line feeds on both sides make the match cover the whole line, so extra text before Exec
    // or after --minimized would fail.
    EXPECT_NE(content.find(std::string("\n") + c.line + "\n"), std::string::npos) << content;
    EXPECT_TRUE(content.starts_with("[Desktop Entry]\nType=Application\n")) << content;
  }
}

TEST_F(AutostartTest, EnablingTwiceLeavesOneEntryForTheLatestPath) {
  ASSERT_TRUE(set_autostart(true, dir_, fs::path("/old/vizara-vez")).has_value());
  ASSERT_TRUE(set_autostart(true, dir_, fs::path("/new/vizara-vez")).has_value());
  EXPECT_EQ(exec_arguments(), (std::vector<std::string>{"/new/vizara-vez", "--minimized"}));
  // One item in the folder means the second call replaced the first entry and left no helper file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AutostartTest, DisablingRemovesTheEntryAndNeverFails) {
  ASSERT_TRUE(set_autostart(true, dir_, fs::path("/opt/vez")).has_value());
  sink_->messages.clear();
  ASSERT_TRUE(set_autostart(false, dir_, fs::path("/opt/vez")).has_value());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(is_autostart_registered(dir_));

  // Neither the folder nor the executable path is usable here, yet disabling succeeds, since it
  // needs only that no entry remains.
  const auto again = set_autostart(false, home_ / "never-made", std::unexpected(std::error_code()));
  EXPECT_TRUE(again.has_value());
  // The message is logged both times, even when there was nothing to remove.
  EXPECT_EQ(sink_->messages,
            (std::vector<std::string>{"Unregistered Windows autostart", "Unregistered Windows autostart"}));
}

TEST_F(AutostartTest, RegisteredMeansAReadableEntryWithAnExecKey) {
  struct Case {
    const char* name;
    const char* content;
    bool registered;
  };
  const std::array cases = {
      Case{"written by hand, pointing elsewhere", "[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n", true},
      Case{"blanks around the equals sign", "# note\n[Desktop Entry]\nExec = x\n", true},
      Case{"no Exec key", "[Desktop Entry]\nType=Application\nName=VIZARA VEZ\n", false},
      Case{"Exec only in another group", "[Desktop Action quit]\nExec=x\n", false},
      Case{"not a desktop entry", "\x01\x02 binary junk", false},
      Case{"hidden by the session", "[Desktop Entry]\nExec=x\nHidden=true\n", false},
  };
  // The folder has to exist first, as write_file makes no folders and would fail silently.
  fs::create_directories(dir_);
  EXPECT_FALSE(is_autostart_registered(dir_)) << "no entry";
  for (const Case& c : cases) {
    write_file(entry(), c.content);
    EXPECT_EQ(is_autostart_registered(dir_), c.registered) << c.name;
  }
  fs::remove(entry());
  fs::create_directory(entry());
  EXPECT_FALSE(is_autostart_registered(dir_)) << "a folder of that name";
}

TEST_F(AutostartTest, FailuresCarryTheirTexts) {
  // The autostart folder is taken by a plain file.
  fs::create_directories(dir_.parent_path());
  // With a file in its place the folder can be neither made nor opened; only the start of the
  // error text is compared, whatever reason follows it.
  write_file(dir_, "");
  auto result = set_autostart(true, dir_, fs::path("/opt/vez"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to open Windows Run registry key: ")) << result.error();
  // Frees the name again, so that a real folder can stand there for the last part.
  fs::remove(dir_);

  // The caller's failed path lookup is passed in as the argument, and its error code must come out
  // as text.
  result = set_autostart(true, dir_, std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Failed to get executable path: No such file or directory");

  // The entry's name is taken by a folder that is not empty.
  fs::create_directories(entry() / "inside");
  sink_->messages.clear();
  result = set_autostart(true, dir_, fs::path("/opt/vez"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Failed to write to Windows Run registry key: Is a directory");
  EXPECT_TRUE(sink_->messages.empty()) << "nothing is logged for a failed write";
  // The one item is the blocking folder itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary left";
}

TEST_F(AutostartTest, UserFolderFollowsXdgConfigHomeThenHome) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", (home_ / "xdg").c_str());
    EXPECT_EQ(user_autostart_dir().value_or(""), home_ / "xdg" / "autostart");
  }
  ScopedEnv home("HOME", home_.c_str());
  // Unset, empty and relative values must all fall back to .config under HOME, which is dir_ here.
  for (const char* xdg_value : {static_cast<const char*>(nullptr), "", "relative/config"}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", xdg_value);
    EXPECT_EQ(user_autostart_dir().value_or(""), dir_);
  }
}

// The plain overloads: this user's folder and this very executable.
TEST_F(AutostartTest, PlainOverloadsUseTheUsersFolderAndOwnExecutable) {
  // Makes the user's autostart folder equal dir_, so entry() and exec_arguments() read what the
  // plain overloads write, and the real user's folder is not touched.
  ScopedEnv xdg("XDG_CONFIG_HOME", (home_ / ".config").c_str());
  EXPECT_FALSE(is_autostart_registered());
  ASSERT_TRUE(set_autostart(true).has_value());
  EXPECT_TRUE(is_autostart_registered());
  const auto own = own_executable_path();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(exec_arguments(), (std::vector<std::string>{own->string(), "--minimized"}));
  ASSERT_TRUE(set_autostart(false).has_value());
  EXPECT_FALSE(is_autostart_registered());
}

}  // namespace
}  // namespace vez
