// The start-up steps without a display on Windows, under Wine: the app data folder in
// RoamingAppData, the environment file refused when others may write it, variables set where the
// web view and the C runtime see them, and the console-control watcher's end of the process.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "captured_log.hpp"
#include "vez/logging/log.hpp"
#include "vez/platform/console_control.hpp"
#include "vez/platform/known_folders.hpp"
#include "vez/shell/app_files.hpp"
#include "vez/shell/browser_arguments.hpp"
#include "vez/shell/console_signal_watcher.hpp"
#include "vez/shell/env_file.hpp"

namespace vez {
namespace {

namespace fs = std::filesystem;

// Gives a name and creates nothing. The random number keeps runs apart, so leftovers of an earlier
// one do not get in the way.
fs::path fresh_folder(std::string_view prefix) {
  return fs::temp_directory_path() / (std::string(prefix) + std::to_string(std::random_device{}()));
}

TEST(AppFilesWindows, TheAppDataFolderIsMadeInRoamingAppData) {
  const auto roaming = platform::roaming_app_data_folder();
  ASSERT_TRUE(roaming.has_value()) << roaming.error();
  EXPECT_EQ(user_data_folder(), *roaming);

  // A random identifier keeps the test away from the folder of an installed program and makes sure
  // that resolve_app_files has to create the folder itself.
  const std::string identifier = "com.vizara.vez.test-" + std::to_string(std::random_device{}());
  const auto files = resolve_app_files(identifier);
  ASSERT_TRUE(files.has_value()) << files.error();
  EXPECT_EQ(files->folder, *roaming / identifier);
  EXPECT_TRUE(fs::is_directory(files->folder));
  EXPECT_EQ(files->config_file, files->folder / "vizara-vez-config.json");
  EXPECT_EQ(files->log_file, files->folder / "vizara-vez.log");
  std::error_code ignored;
  fs::remove_all(files->folder, ignored);
}

// The working folder is root/a/b/c/work, so the candidates reach up to root/a.
class EnvFileWindows : public ::testing::Test {
 protected:
  // The candidates are relative paths, so the test moves the working folder, which is shared by
  // the whole process; the old one is kept for TearDown.
  void SetUp() override {
    root_ = fresh_folder("vez-env-");
    fs::create_directories(root_ / "a/b/c/work");
    old_folder_ = fs::current_path();
    fs::current_path(root_ / "a/b/c/work");
  }
  void TearDown() override {
    // Windows does not delete a folder that is a process's working folder, so the test leaves it
    // before removing the tree.
    fs::current_path(old_folder_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  // The user keeps full control and Everyone may write (Wine keeps that much of an access list).
  static void open_to_everyone(const fs::path& path) {
    // The descriptor holds a protected access list, and the matching flag in SetNamedSecurityInfoW
    // keeps entries of the parent folder from being inherited on top of it.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)(A;;FA;;;WD)", SDDL_REVISION_1,
                                                                        &descriptor, nullptr));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    // This will point into the descriptor's memory, which is why the descriptor is freed after the
    // list has been applied.
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    EXPECT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    ::LocalFree(descriptor);
  }

  fs::path root_;
  fs::path old_folder_;
};

// Two files compete: the one in the working folder comes first but is open to everyone, the other
// lies three levels up in root/a. The second must win, and exactly one warning must name the
// first.
TEST_F(EnvFileWindows, AFileOthersMayWriteIsSkippedWithAWarningAndTheNextOneTaken) {
  write(root_ / "a/b/c/work/.env.production", "SIGNALING_SERVER_URL=https://planted.example\n");
  open_to_everyone(root_ / "a/b/c/work/.env.production");
  write(root_ / "a/.env.production", "SIGNALING_SERVER_URL=https://vpn.example\n");

  testing::CapturedLog log;
  std::map<std::string, std::string> set;
  // The callback gathers the entries in a map, so the values can be compared as a whole and it
  // sets nothing in the process's environment.
  const auto used = load_env_file(env_file_candidates(std::nullopt), [&](const std::string& key, const std::string& value) {
    set[key] = value;
    return true;
  });
  ASSERT_TRUE(used.has_value());
  // From root/a/b/c/work three steps up lead through c and b to a, and the path is returned in
  // this relative form.
  EXPECT_EQ(*used, fs::path("../../../.env.production"));
  EXPECT_EQ(set, (std::map<std::string, std::string>{{"SIGNALING_SERVER_URL", "https://vpn.example"}}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  // S-1-1-0 is the well-known identifier of Everyone, the group that open_to_everyone let in.
  EXPECT_EQ(lines[0].message, "Skipped environment file .env.production: other users can change it (S-1-1-0 may write it)");
}

// The C runtime keeps its own copy of the environment beside the system's. One variable starts
// unset in both and must arrive in both; the other starts set in both and must keep its value.
TEST_F(EnvFileWindows, EntriesAreSetForTheCRuntimeAndTheSystemUnlessAlreadySet) {
  ::_wputenv_s(L"VITE_SIGNALING_URL", L"");  // not set, in either
  ::SetEnvironmentVariableW(L"VITE_SIGNALING_URL", nullptr);
  ASSERT_EQ(::_wputenv_s(L"UDP_RELAY_SERVER", L"relay.from-the-environment:3478"), 0);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"UDP_RELAY_SERVER", L"relay.from-the-environment:3478"));
  // The bytes C3 BC are the UTF-8 form of U+00FC, so the wide value checked below also shows that
  // the file is read as UTF-8 and not in the system's code page.
  write(root_ / "a/b/c/work/.env.production",
        "VITE_SIGNALING_URL=https://vpn.example/\xC3\xBC\nUDP_RELAY_SERVER=relay.from-the-file:3478\n");
  ASSERT_TRUE(load_env_file(env_file_candidates(std::nullopt)).has_value());

  // getenv answers from the runtime's copy, GetEnvironmentVariableW from the system's, so the two
  // checks cover both sides.
  ASSERT_NE(std::getenv("VITE_SIGNALING_URL"), nullptr);
  wchar_t value[256] = {};
  ASSERT_GT(::GetEnvironmentVariableW(L"VITE_SIGNALING_URL", value, 256), 0u);
  EXPECT_EQ(std::wstring(value), L"https://vpn.example/\u00FC");
  // The file names another relay, so this fails if an entry of the file overrides what was set
  // before.
  EXPECT_STREQ(std::getenv("UDP_RELAY_SERVER"), "relay.from-the-environment:3478");
}

TEST(BrowserArgumentsWindows, TheWebViewsVariableGetsTheDefaultSwitches) {
  // Starting from a switch the user might have set shows that the defaults are appended behind it,
  // parted by a space, and do not replace it.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"--allow-file-access"));
  prepare_browser_arguments();
  wchar_t value[512] = {};
  ASSERT_GT(::GetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", value, 512), 0u);
  EXPECT_EQ(std::wstring(value),
            L"--allow-file-access --edge-webview-unique-window-class --disable-logging --log-level=3");
}

// Writes every line to standard error, where the death test reads what the child wrote.
class StderrSink final : public log::Sink {
 public:
  void write(log::Level, std::string_view, std::string_view message) override {
    // A string_view need not end in a null character, so the length is passed as the precision.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  }
};

// Wine refuses GenerateConsoleCtrlEvent without a console, so the handler routine is called the
// way Windows calls it, on a thread of its own.
TEST(ConsoleSignalWatcherWindows, CtrlCLogsStopsAndEndsTheProcessWithCodeZero) {
  // The block runs in a child process. Its last two statements are reached only if the handler
  // returns, so code 0 instead of 7 and the missing last line show that the handler itself ended
  // the process. The join keeps the block from running ahead to exit(7) while the handler is still
  // at work. Matching the log line and the stop routine's line as one text also checks their
  // order.
  EXPECT_EXIT(
      {
        log::set_sink(std::make_shared<StderrSink>());
        console_signal_watcher([] { std::fprintf(stderr, "the stop routine ran\n"); });
        std::thread([] { platform::handle_console_control(CTRL_C_EVENT); }).join();
        std::fprintf(stderr, "the process went on\n");
        std::exit(7);
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(::testing::HasSubstr("Received Ctrl+C, disconnecting...\nthe stop routine ran\n"),
                       ::testing::Not(::testing::HasSubstr("the process went on"))));
}

}  // namespace
}  // namespace vez
