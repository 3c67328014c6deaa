// The Windows process runner against a child program of our own (test_child.cpp), which reports
// what it was given: its arguments as both of Windows' parsers split them, its environment, its
// standard input, the handles it holds.
#include "vez/base/program_runner.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_child.hpp"
#include "vez/test_support/under_wine.hpp"

namespace vez {
namespace {

namespace fs = std::filesystem;

// The NUL-ended entries of the child's output.
std::vector<std::string> entries_of(std::string_view output) {
  std::vector<std::string> entries;
  while (!output.empty()) {
    const std::size_t end = output.find('\0');
    entries.emplace_back(output.substr(0, end));
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return entries;
}

std::expected<ProgramResult, std::error_code> run_child(const std::vector<std::string>& args) {
  return run_program(test_child::program(), "vez_test_child", args);
}

TEST(ProgramRunnerWindows, ArgumentsReachTheChildIntact) {
  struct Case {
    const char* name;
    std::string arg;
  };
  const std::array cases = {
      Case{"plain", "plain"},
      Case{"empty", ""},
      Case{"blanks", "a b  c"},
      Case{"tab, line feed and vertical tab", "tab\there\nnext\vline"},
      Case{"a quote", "say \"hi\""},
      Case{"a lone quote", "\""},
      Case{"backslashes, no quote", "C:\\Program Files\\x\\"},
      Case{"backslashes before a quote", "a\\\\\"b\\\"c"},
      Case{"a trailing backslash in quotes", "ends with \\"},
      Case{"a UNC path", "\\\\server\\share\\"},
      Case{"what a shell would read", "%PATH% ^&|<> $HOME *?"},
      Case{"beyond ASCII", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x94\x91"},
  };
  std::vector<std::string> args = {"arguments"};
  for (const Case& c : cases) args.push_back(c.arg);
  const auto result = run_child(args);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->exit_code, 0);

  std::vector<std::string> expected = {"vez_test_child"};
  expected.insert(expected.end(), args.begin(), args.end());
  const std::vector<std::string> by_runtime = entries_of(result->out);
  const std::vector<std::string> by_shell = entries_of(result->err);
  ASSERT_EQ(by_runtime.size(), expected.size());
  ASSERT_EQ(by_shell.size(), expected.size());
  EXPECT_EQ(by_runtime[0], "vez_test_child") << "the given name is the child's own";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(by_runtime[i + 2], cases[i].arg) << cases[i].name << " (C runtime)";
    EXPECT_EQ(by_shell[i + 2], cases[i].arg) << cases[i].name << " (CommandLineToArgvW)";
  }
}

TEST(ProgramRunnerWindows, ExitCodesAndBothStreams) {
  // An NTSTATUS such as an access violation's is a negative 32-bit code.
  for (const auto& [code, expected] : std::array<std::pair<std::string, std::int32_t>, 4>{
           {{"0", 0}, {"1", 1}, {"255", 255}, {"3221225477", static_cast<std::int32_t>(0xC0000005u)}}}) {
    const auto result = run_child({"exit", code});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->exit_code, expected) << code;
    EXPECT_EQ(result->out, "");
    EXPECT_EQ(result->err, "");
  }

  // Megabytes on both streams, standard error first: reading one to its end before the other
  // would leave the child blocked on a full pipe.
  const auto flood = run_child({"flood", "2000000", "3000000"});
  ASSERT_TRUE(flood.has_value()) << flood.error().message();
  EXPECT_EQ(flood->exit_code, 9);
  EXPECT_EQ(flood->out, std::string(2000000, 'o'));
  EXPECT_EQ(flood->err, std::string(3000000, 'e'));

  const auto input = run_child({"input"});
  ASSERT_TRUE(input.has_value()) << input.error().message();
  EXPECT_EQ(input->out, "0") << "standard input is the null device";
}

// Whatever this process holds, the child gets the fixed environment only: Windows' folder, the
// system's program folders as its search path, and no console window.
TEST(ProgramRunnerWindows, ChildGetsTheFixedEnvironmentAndNoConsoleWindow) {
  std::wstring old_path(32768, L'\0');
  old_path.resize(GetEnvironmentVariableW(L"PATH", old_path.data(), static_cast<DWORD>(old_path.size())));
  ASSERT_TRUE(SetEnvironmentVariableW(L"VEZ_PLANTED", L"1"));
  ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", L"C:\\vez-planted-bin"));
  const auto result = run_child({"environment"});
  SetEnvironmentVariableW(L"VEZ_PLANTED", nullptr);
  SetEnvironmentVariableW(L"PATH", old_path.c_str());
  ASSERT_TRUE(result.has_value()) << result.error().message();

  std::wstring system(MAX_PATH, L'\0');
  system.resize(GetSystemDirectoryW(system.data(), MAX_PATH));
  std::wstring windows(MAX_PATH, L'\0');
  windows.resize(GetSystemWindowsDirectoryW(windows.data(), MAX_PATH));
  const std::string system_folder = fs::path(system).string();
  const std::string windows_folder = fs::path(windows).string();
  const std::vector<std::string> expected = {
      "PATH=" + system_folder + ";" + windows_folder + ";" + system_folder + "\\Wbem;" + system_folder +
          "\\WindowsPowerShell\\v1.0",
      "SystemRoot=" + windows_folder,
      "windir=" + windows_folder,
  };
  EXPECT_EQ(child_environment(), expected);
  std::vector<std::string> got = entries_of(result->out);
  if (test_support::under_wine()) {
    // Wine's loader adds its own variables to every process it starts, and the system drive.
    std::erase_if(got, [](const std::string& entry) {
      return entry.starts_with("WINE") || entry.starts_with("SystemDrive=");
    });
    std::ranges::sort(got, [](const std::string& a, const std::string& b) {
      return CompareStringOrdinal(fs::path(a).c_str(), -1, fs::path(b).c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
  }
  EXPECT_EQ(got, expected) << "in the block's order, by name";
  // Under Wine without a display no console program gets a window, whatever its flags: there the
  // check cannot tell CREATE_NO_WINDOW from its absence; on Windows it can.
  EXPECT_EQ(result->err, "") << "CREATE_NO_WINDOW: the console program has no console window";
}

// A handle this process lets children inherit still does not reach this child: only the three
// standard ones are on its list.
TEST(ProgramRunnerWindows, ChildInheritsOnlyTheStandardHandles) {
  if (test_support::under_wine()) GTEST_SKIP() << "Wine passes every inheritable handle on (it ignores the handle list)";
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  const auto result = run_child({"handle", std::to_string(reinterpret_cast<std::uintptr_t>(event))});
  CloseHandle(event);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->out, "closed");
}

TEST(ProgramRunnerWindows, RefusalsAreTheSystemsErrors) {
  const fs::path folder = fs::temp_directory_path() / ("vez-runner-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(folder);
  std::ofstream(folder / "not-a-program.exe") << "just text";

  EXPECT_EQ(run_program(folder / "missing.exe", "missing", {}).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(run_program(folder / "not-a-program.exe", "not-a-program", {}).error(),
            std::error_code(ERROR_BAD_EXE_FORMAT, std::system_category()));
  // Nothing a command line can carry as given: a quote in the program's own name, a NUL in an
  // argument, bytes that are not UTF-8.
  EXPECT_EQ(run_program(test_child::program(), "odd\"name", {}).error(), std::errc::invalid_argument);
  EXPECT_EQ(run_child({"arguments", std::string("a\0b", 3)}).error(), std::errc::invalid_argument);
  EXPECT_EQ(run_child({"arguments", "\xC3("}).error(),
            std::error_code(ERROR_NO_UNICODE_TRANSLATION, std::system_category()));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace vez
