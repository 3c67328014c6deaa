// The system command runner on Windows: where a bare program name is looked for, and how a run
// Windows' own command interpreter ends is reported, under Wine.
#include "vez/services/system_command.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../log_text.hpp"
#include "vez/logging/line_safety.hpp"
#include "../temp_folder.hpp"
#include "vez/logging/log.hpp"

namespace vez {
namespace {

using vez::testing::after_stamp;
using vez::testing::lines_of;
using vez::testing::read_file;
using vez::testing::TempFolder;

// Keeps the level and text of each record so that a test can compare them; the middle argument is
// dropped. The lock keeps the vector whole if records arrive from several threads.
class RecordingSink final : public log::Sink {
 public:
  void write(log::Level level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mutex);
    records.emplace_back(level, std::string(message));
  }
  std::mutex mutex;
  std::vector<std::pair<log::Level, std::string>> records;
};

std::filesystem::path system_folder() {
  std::wstring buffer(MAX_PATH, L'\0');
  // On success the call returns the length without the closing NUL, so the resize cuts the buffer
  // to the path itself; a failure returns 0 and gives an empty path.
  buffer.resize(GetSystemDirectoryW(buffer.data(), MAX_PATH));
  return buffer;
}

TEST(SystemProgramsWindows, BareNamesAreFoundInTheSystemFoldersOnly) {
  EXPECT_EQ(resolve_system_program("netsh").value_or(""), system_folder() / "netsh.exe");
  EXPECT_EQ(resolve_system_program("cmd.exe").value_or(""), system_folder() / "cmd.exe");
  const std::filesystem::path absolute = system_folder() / "netsh.exe";
  EXPECT_EQ(resolve_system_program(absolute.string()).value_or(""), absolute) << "taken as it is";

  // A program of that name in the working folder, or in a folder of our PATH, is never taken.
  TempFolder planted;
  std::ofstream(planted / "vez-planted-tool.exe") << "MZ";
  // 32768 characters hold the longest value Windows allows for a variable, 32767, and its closing
  // NUL.
  std::wstring old_path(32768, L'\0');
  old_path.resize(GetEnvironmentVariableW(L"PATH", old_path.data(), static_cast<DWORD>(old_path.size())));
  SetEnvironmentVariableW(L"PATH", planted.path().c_str());
  const auto old_folder = std::filesystem::current_path();
  std::filesystem::current_path(planted.path());
  struct Case {
    const char* name;
    const char* program;
  };
  // The first row would match through the working folder or PATH, as both now point at the planted
  // file's folder. The C: form has no slash after the colon, so it is relative to that drive's
  // current folder and not absolute.
  for (const Case& c : std::array<Case, 6>{{
           {"in the working folder or on PATH", "vez-planted-tool"},
           {"relative with a dot", ".\\vez-planted-tool.exe"},
           {"relative with a slash", "./vez-planted-tool.exe"},
           {"relative to a drive's working folder", "C:vez-planted-tool.exe"},
           {"nowhere", "vez-no-such-program"},
           {"empty", ""},
       }}) {
    EXPECT_EQ(resolve_system_program(c.program).error(), std::errc::no_such_file_or_directory) << c.name;
  }
  // The folder is left before the planted one goes out of scope, as Windows does not remove a
  // folder that is a process's working folder. The checks above are EXPECTs, which do not return
  // early, so both settings are put back even when a row fails.
  std::filesystem::current_path(old_folder);
  SetEnvironmentVariableW(L"PATH", old_path.c_str());
}

class SystemCommandWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_sink(sink_); }
  void TearDown() override { log::set_sink(nullptr); }

  std::filesystem::path config() const { return folder_ / "vizara-vez-config.json"; }

  TempFolder folder_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(SystemCommandWindowsTest, OutcomesAreLoggedWithTheProgramAndItsArguments) {
  ASSERT_TRUE(run_system_command("cmd", {"/c", "exit 0"}, config()));
  ASSERT_EQ(sink_->records.size(), 1u);
  EXPECT_EQ(sink_->records[0], std::pair(log::Level::Info, std::string("Command successful: cmd [\"/c\", \"exit 0\"]")));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "error_log"));

  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string text;
    std::string context;
  };
  // The text is both the returned error and, once escaped, the log record; the context is what
  // error_log puts before it. An exit code of 3 shows as Some(3), and empty outputs still give
  // their stdout and stderr lines.
  const std::array cases = {
      Case{"exits with another code", "cmd", {"/c", "exit 3"},
           "Command failed with status Some(3): cmd [\"/c\", \"exit 3\"]\nstdout: \nstderr: ", "Command failed: cmd"},
      Case{"cannot be found", "vez-no-such-program", {"a b"},
           "Failed to start command vez-no-such-program [\"a b\"]: No such file or directory",
           "Command exec error: vez-no-such-program"},
  };
  for (const Case& c : cases) {
    // Both are emptied so that a row sees only its own record and its own first line in error_log.
    sink_->records.clear();
    std::filesystem::remove(folder_ / "error_log");
    const auto result = run_system_command(c.program, c.args, config());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.text) << c.name;
    ASSERT_EQ(sink_->records.size(), 1u) << c.name;
    // The log line keeps to one line: the line feeds of the text are escaped in it.
    EXPECT_EQ(sink_->records[0], std::pair(log::Level::Error, log::escape_control_characters(c.text))) << c.name;
    const std::vector<std::string> lines = lines_of(read_file(folder_ / "error_log"));
    ASSERT_FALSE(lines.empty()) << c.name;
    // For exit code 3 the first line, past its stamp, reads: Command failed: cmd: Command failed
    // with status Some(3): cmd ["/c", "exit 3"].
    EXPECT_EQ(after_stamp(lines[0]).value_or(""), c.context + ": " + lines_of(c.text)[0]) << c.name;
  }
}

}  // namespace
}  // namespace vez
