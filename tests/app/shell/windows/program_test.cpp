// The Windows program itself under Wine: started as a user would start it (and as the Run value
// does, with "--minimized"), its window found among the system's windows, its tray's "Quit"
// chosen from outside, and its end waited for.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path log_file() {
  PWSTR roaming = nullptr;
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming), S_OK);
  fs::path folder(roaming);
  CoTaskMemFree(roaming);
  return folder / "com.vizara.vez" / "vizara-vez.log";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The program's top-level window of `window_class`, once it exists.
HWND wait_for_window(const wchar_t* window_class, DWORD process_id, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (HWND hwnd = FindWindowExW(nullptr, nullptr, window_class, nullptr); hwnd != nullptr;
         hwnd = FindWindowExW(nullptr, hwnd, window_class, nullptr)) {
      DWORD owner = 0;
      GetWindowThreadProcessId(hwnd, &owner);
      if (owner == process_id) return hwnd;
    }
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

class ProgramTest : public ::testing::TestWithParam<bool> {};

TEST_P(ProgramTest, StartsWithItsWindowAndTrayAndEndsWithCodeZeroAfterQuit) {
  const bool minimized = GetParam();
  const fs::path log = log_file();
  std::error_code ignored;
  fs::remove(log, ignored);

  std::wstring command = L"\"" + fs::path(VEZ_TEST_PROGRAM).wstring() + L"\"" + (minimized ? L" --minimized" : L"");
  STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
      << GetLastError();

  HWND window = wait_for_window(L"VizaraVezMainWindow", process.dwProcessId);
  HWND tray = wait_for_window(L"VizaraVezTrayWindow", process.dwProcessId);
  ASSERT_NE(window, nullptr);
  ASSERT_NE(tray, nullptr);
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  EXPECT_EQ(std::wstring(title), L"VIZARA VEZ");
  // The setup has run once the menu is there; then the window is shown, or not.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!minimized && !IsWindowVisible(window) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(IsWindowVisible(window) != FALSE, !minimized);

  // A close hides it and the program goes on.
  PostMessageW(window, WM_CLOSE, 0, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  PostMessageW(tray, WM_COMMAND, MAKEWPARAM(2, 0), 0);  // "Quit"
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  const std::string lines = read_file(log);
  EXPECT_EQ(lines.find("Application launched in background (minimized to system tray).") != std::string::npos,
            minimized)
      << lines;
}

INSTANTIATE_TEST_SUITE_P(Start, ProgramTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Minimized" : "Shown"; });

}  // namespace
