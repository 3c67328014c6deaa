/*
 * Runs real programs through run_system_command and checks the three places where an outcome
 * shows: the returned result, the record sent to the log sink, and the error_log file that appears
 * beside the config path. The fixture gives each test its own folder and installs a recording sink
 * before the test body runs. Both outputs pile up within a test, so a test that runs several
 * commands clears the records, and removes error_log after a failure, before the next exact
 * comparison. The later tests look at what a child program receives: its path, arguments,
 * environment and standard input. The last one checks the argument list format by itself.
 */
#include "vez/services/system_command.hpp"

#include "vez/base/program_runner.hpp"
#include "vez/logging/log.hpp"
#include "log_text.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include "vez/logging/line_safety.hpp"
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vez {
namespace {

using vez::testing::after_stamp;
using vez::testing::read_file;
using vez::testing::TempFolder;
using vez::testing::write_file;

struct Record {
  log::Level level;
  std::string message;
};

class RecordingSink final : public log::Sink {
 public:
  void write(log::Level level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mutex);
    // The message is only a view, so it is copied here to be still readable once the logging call
    // has returned.
    records.push_back({level, std::string(message)});
  }
  std::mutex mutex;
  std::vector<Record> records;
};

class SystemCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_sink(sink_); }
  void TearDown() override { log::set_sink(nullptr); }

  std::filesystem::path config() const { return folder_ / "vizara-vez-config.json"; }
  std::string error_log() const { return read_file(folder_ / "error_log"); }

  // The one record the runner logged.
  Record only_record() {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a Record. The empty Debug record then stands in, as front() on an
    // empty vector is undefined.
    EXPECT_EQ(sink_->records.size(), 1u);
    return sink_->records.empty() ? Record{log::Level::Debug, ""} : sink_->records.front();
  }

  TempFolder folder_;
  // The fixture keeps its own reference, so the records can be read here while the logger writes
  // to the same sink.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// "[time] context: text\n" exactly.
void expect_error_log_line(const std::string& log, const std::string& context, const std::string& text) {
  // A missing stamp gives an empty optional, which equals no string, so it fails here as well. The
  // whole rest of the file is compared: a second entry in error_log would also fail. Line feeds
  // inside the text are expected as they are, unlike in the log record.
  EXPECT_EQ(after_stamp(log), context + ": " + text + "\n");
}

TEST_F(SystemCommandTest, SuccessIsLoggedAtInfoAndOutputDiscarded) {
  const auto result = run_system_command("sh", {"-c", "echo noise; echo warning >&2; exit 0"}, config());
  ASSERT_TRUE(result.has_value()) << result.error();
  const Record record = only_record();
  EXPECT_EQ(record.level, log::Level::Info);
  EXPECT_EQ(record.message, R"(Command successful: sh ["-c", "echo noise; echo warning >&2; exit 0"])");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "error_log"));

  // only_record() expects exactly one record, so the first command's must go before the second
  // runs.
  sink_->records.clear();
  ASSERT_TRUE(run_system_command("true", {}, config()).has_value());
  EXPECT_EQ(only_record().message, "Command successful: true []");
}

TEST_F(SystemCommandTest, NonZeroExitGivesStatusAndTrimmedOutputs) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string text;
  };
  // Each backslash that reaches the shell is doubled in the quoted argument list, so the script's
  // \n shows as \\n. The byte \377 is not valid UTF-8 and comes back as EF BF BD; that literal is
  // split before "err" because the hex escape would otherwise take in the "e". In the last case $$
  // is the shell's own process id, so the shell kills itself and leaves no exit code.
  const std::array cases = {
      Case{"silent exit 1: empty stdout and stderr lines",
           {"-c", "exit 1"},
           "Command failed with status Some(1): sh [\"-c\", \"exit 1\"]\nstdout: \nstderr: "},
      Case{"outputs trimmed, invalid UTF-8 replaced",
           {"-c", "printf '  out put\\n\\n'; printf '\\377err \\n' >&2; exit 3"},
           "Command failed with status Some(3): sh [\"-c\", \"printf '  out put\\\\n\\\\n'; "
           "printf '\\\\377err \\\\n' >&2; exit 3\"]\nstdout: out put\nstderr: \xEF\xBF\xBD" "err"},
      Case{"killed by a signal has no exit code",
           {"-c", "kill -9 $$"},
           "Command failed with status None: sh [\"-c\", \"kill -9 $$\"]\nstdout: \nstderr: "},
  };
  for (const Case& c : cases) {
    sink_->records.clear();
    // remove() merely returns false when there is no such file, so the first round needs no
    // special case.
    std::filesystem::remove(folder_ / "error_log");
    const auto result = run_system_command("sh", c.args, config());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.text) << c.name;
    const Record record = only_record();
    EXPECT_EQ(record.level, log::Level::Error) << c.name;
    // The log line keeps to one line: the line feeds of the text are escaped in it.
    EXPECT_EQ(record.message, log::escape_control_characters(c.text)) << c.name;
    expect_error_log_line(error_log(), "Command failed: sh", c.text);
  }
}

TEST_F(SystemCommandTest, ProgramThatCannotStart) {
  TempFolder bin;
  const auto not_executable = bin / "not-executable";
  write_file(not_executable, "#!/bin/sh\nexit 0\n");
  // With no execute bit set the file exists but cannot be started, which gives "Permission denied"
  // instead of "No such file or directory".
  ASSERT_EQ(::chmod(not_executable.c_str(), 0644), 0);

  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string text;
  };
  const std::array cases = {
      Case{"vez-no-such-program", {"a b"},
           "Failed to start command vez-no-such-program [\"a b\"]: No such file or directory"},
      Case{"/nonexistent/netsh", {},
           "Failed to start command /nonexistent/netsh []: No such file or directory"},
      Case{not_executable.string(), {"x"},
           "Failed to start command " + not_executable.string() + " [\"x\"]: Permission denied"},
  };
  for (const Case& c : cases) {
    sink_->records.clear();
    std::filesystem::remove(folder_ / "error_log");
    const auto result = run_system_command(c.program, c.args, config());
    ASSERT_FALSE(result.has_value()) << c.program;
    EXPECT_EQ(result.error(), c.text);
    const Record record = only_record();
    EXPECT_EQ(record.level, log::Level::Error);
    // Compared without escaping, since these texts hold no control characters; a start failure has
    // no stdout and stderr lines.
    EXPECT_EQ(record.message, c.text);
    expect_error_log_line(error_log(), "Command exec error: " + c.program, c.text);
  }
}

// A program planted in a folder on $PATH, or named relative to the working folder, is never run.
TEST_F(SystemCommandTest, BareNamesAreNotSearchedAlongPath) {
  TempFolder bin;
  const auto planted = bin / "vez-planted-tool";
  write_file(planted, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(planted.c_str(), 0755), 0);
  // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  // PATH and the working folder belong to the whole process, so each is put back right after its
  // one call, before the result is checked.
  const auto by_name = run_system_command("vez-planted-tool", {}, config());
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(by_name.has_value());

  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(bin.path());
  const auto relative = run_system_command("./vez-planted-tool", {}, config());
  std::filesystem::current_path(old_cwd);
  EXPECT_FALSE(relative.has_value());

  EXPECT_EQ(resolve_system_program("sh").value_or(""), "/usr/bin/sh");
  EXPECT_EQ(resolve_system_program("ip").value_or(""), "/usr/sbin/ip");
}

TEST_F(SystemCommandTest, ArgumentsWithBlanksAndQuotesArriveIntact) {
  // After -c and the script, the shell takes the next argument, "sh", as $0, so "$@" starts at "a
  // b". printf repeats its format for each argument, which puts every one in its own <> and shows
  // the empty one as <>. The script exits with 1 because only a failure returns the output.
  const std::vector<std::string> args = {"-c", "printf '<%s>' \"$@\"; exit 1", "sh", "a b",
                                         "q\"uote", "it's", "back\\slash", "", "$HOME", "*", "; ls"};
  const auto result = run_system_command("sh", args, config());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "Command failed with status Some(1): sh [\"-c\", \"printf '<%s>' \\\"$@\\\"; exit 1\", "
            "\"sh\", \"a b\", \"q\\\"uote\", \"it's\", \"back\\\\slash\", \"\", \"$HOME\", \"*\", "
            "\"; ls\"]\n"
            "stdout: <a b><q\"uote><it's><back\\slash><><$HOME><*><; ls>\nstderr: ");
}

// Every child program starts with the same fixed environment, whatever this process holds: a
// variable planted in ours (as LD_PRELOAD or a PATH of one's own would be) never reaches it.
TEST_F(SystemCommandTest, ChildProgramsGetOnlyTheFixedEnvironment) {
  // Sets a variable for the length of a scope and restores it on every way out. The optional keeps
  // "was not set" apart from "was empty", so the destructor knows whether to unset the name or set
  // it again.
  struct Planted {
    const char* name;
    std::optional<std::string> old;
    Planted(const char* n, const char* value) : name(n) {
      if (const char* was = std::getenv(n)) old = was;
      ::setenv(n, value, 1);
    }
    ~Planted() { old ? ::setenv(name, old->c_str(), 1) : ::unsetenv(name); }
  };
  // The first name must be absent from the child; the other two must arrive with the fixed values
  // instead of these.
  const Planted planted("VEZ_PLANTED", "1");
  const Planted path("PATH", "/tmp/vez-planted-bin:/usr/bin:/bin");
  const Planted locale("LC_ALL", "de_DE.UTF-8");

  // The child's variables, one a line, as the program in each row printed them.
  struct Case {
    const char* name;
    std::function<std::string()> listing;
  };
  const std::array cases = {
      Case{"ProgramRunner",
           [] {
             // If the program does not start, the error message becomes the listing, so the failed
             // comparison shows the reason.
             const auto ran = run_program("/usr/bin/env", "env", {});
             return ran ? ran->out : "not run: " + ran.error().message();
           }},
      Case{"SystemCommandRunner",
           [this] {
             // Only a failure shows the output; the shell adds PWD of its own.
             const auto ran = run_system_command("sh", {"-c", "env | grep -v '^PWD='; exit 1"}, config());
             if (ran) return std::string("succeeded");
             const std::size_t from = ran.error().find("\nstdout: ");
             const std::size_t to = ran.error().find("\nstderr: ");
             // The marker "\nstdout: " is 9 characters long, hence from + 9 for the start and to -
             // from - 9 for the length. If either marker is missing, the whole error text is
             // returned and shows up in the mismatch.
             return from < to && to != std::string::npos ? ran.error().substr(from + 9, to - from - 9) + "\n"
                                                          : ran.error();
           }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> variables;
    std::istringstream lines(row.listing());
    for (std::string line; std::getline(lines, line);) variables.push_back(line);
    // The order of an environment is not fixed, so it is sorted before the comparison, which
    // allows no extra variable.
    std::ranges::sort(variables);
    EXPECT_EQ(variables, (std::vector<std::string>{"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
  }
}

TEST_F(SystemCommandTest, StandardInputIsEmpty) {
  // cat ends only at end of input, so "after-cat" on stderr shows that it met one at once, and the
  // empty stdout that it read nothing.
  const auto result = run_system_command("sh", {"-c", "cat; echo after-cat >&2; exit 4"}, config());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().ends_with("\nstdout: \nstderr: after-cat")) << result.error();
}

// Megabytes on both streams, the first stream written last: reading one stream to its end before
// the other would leave the program blocked on a full pipe.
TEST_F(SystemCommandTest, LargeOutputOnBothStreamsIsReadWhole) {
  const auto result = run_system_command(
      "sh",
      {"-c", "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o; exit 9"},
      config());
  ASSERT_FALSE(result.has_value());
  const std::string& text = result.error();
  const std::size_t out = text.find("\nstdout: ");
  const std::size_t err = text.find("\nstderr: ");
  // These must stop the test: npos + 9 wraps round to 8, and substr would then quietly compare the
  // wrong part of the text.
  ASSERT_NE(out, std::string::npos);
  ASSERT_NE(err, std::string::npos);
  EXPECT_EQ(text.substr(out + 9, err - out - 9), std::string(2000000, 'o'));
  EXPECT_EQ(text.substr(err + 9), std::string(3000000, 'e'));
}

TEST(FormatArgumentList, QuotesEscapesAndSeparators) {
  const std::array<std::pair<std::vector<std::string>, std::string>, 6> cases = {{
      {{}, "[]"},
      {{""}, R"([""])"},
      {{"advfirewall", "name=VIZARA-VEZ-Allow-UDP"}, R"(["advfirewall", "name=VIZARA-VEZ-Allow-UDP"])"},
      {{"say \"hi\"", "C:\\path\\"}, R"(["say \"hi\"", "C:\\path\\"])"},
      {{std::string("\t\n\r\0\x01\x1b\x7f", 7)}, R"(["\t\n\r\0\u{1}\u{1b}\u{7f}"])"},
      {{"gr\xC3\xBC\xC3\x9F \xC2\x85 \xE2\x82\xAC"}, "[\"gr\xC3\xBC\xC3\x9F \\u{85} \xE2\x82\xAC\"]"},
  }};
  for (const auto& [args, text] : cases) EXPECT_EQ(format_argument_list(args), text);
}

}  // namespace
}  // namespace vez
