// The Run value under Wine's registry (the prefix under the build folder is this test run's own):
// written with the quoted executable path and " --minimized", read back, replaced, and removed;
// any text type counts as registered, another type does not.
#include "vez/platform/autostart.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

namespace vez {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

struct RunValue {
  DWORD type = 0;
  std::wstring text;
};

std::optional<RunValue> read_run_value() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  RunValue value;
  wchar_t buffer[2048] = {};
  DWORD size = sizeof buffer - sizeof(wchar_t);
  const LSTATUS read =
      ::RegQueryValueExW(key, L"VIZARAVEZ", nullptr, &value.type, reinterpret_cast<BYTE*>(buffer), &size);
  ::RegCloseKey(key);
  if (read != ERROR_SUCCESS) return std::nullopt;
  value.text = buffer;
  return value;
}

void write_run_value(DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(::RegSetValueExW(key, L"VIZARAVEZ", 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  ::RegCloseKey(key);
}

// The Run value is one per user, and ctest runs each test in a process of its own, side by side:
// the tests that write it take turns through a named mutex of the session.
class RunValueTurn {
 public:
  RunValueTurn() : mutex_(::CreateMutexW(nullptr, FALSE, L"Local\\vez-test-run-value")) {
    if (mutex_ == nullptr) return;
    const DWORD waited = ::WaitForSingleObject(mutex_, 60'000);
    // An owner that ended without releasing it hands it over too.
    owned_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  }
  ~RunValueTurn() {
    if (owned_) ::ReleaseMutex(mutex_);
    if (mutex_ != nullptr) ::CloseHandle(mutex_);
  }
  RunValueTurn(const RunValueTurn&) = delete;
  RunValueTurn& operator=(const RunValueTurn&) = delete;
  bool owned() const { return owned_; }

 private:
  HANDLE mutex_;
  bool owned_ = false;
};

class RunKey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(turn_.owned()) << "no turn at the Run value within a minute";
    ASSERT_TRUE(set_autostart(false).has_value());
  }
  void TearDown() override { (void)set_autostart(false); }

 private:
  RunValueTurn turn_;
};

TEST_F(RunKey, WriteReadBackAndRemove) {
  EXPECT_FALSE(is_autostart_registered());
  const auto executable = own_executable_path();
  ASSERT_TRUE(executable.has_value()) << executable.error().message();

  ASSERT_TRUE(set_autostart(true).has_value());
  EXPECT_TRUE(is_autostart_registered());
  const auto value = read_run_value();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(value->text, L"\"" + executable->native() + L"\" --minimized");

  // A second registration leaves one value with the same text.
  ASSERT_TRUE(set_autostart(true).has_value());
  EXPECT_EQ(read_run_value()->text, value->text);

  ASSERT_TRUE(set_autostart(false).has_value());
  EXPECT_FALSE(is_autostart_registered());
  EXPECT_FALSE(read_run_value().has_value());
  // Removing what is not there is no failure.
  EXPECT_TRUE(set_autostart(false).has_value());
}

TEST_F(RunKey, AnyTextTypeCountsAndOtherTypesDoNot) {
  const wchar_t text[] = L"C:\\elsewhere\\other.exe";
  struct Case {
    const char* name;
    DWORD type;
    bool registered;
  };
  const Case cases[] = {
      {"REG_SZ pointing elsewhere", REG_SZ, true},
      {"REG_EXPAND_SZ", REG_EXPAND_SZ, true},
      {"REG_MULTI_SZ", REG_MULTI_SZ, true},
      {"REG_DWORD", REG_DWORD, false},
      {"REG_BINARY", REG_BINARY, false},
  };
  for (const auto& c : cases) {
    if (c.type == REG_DWORD) {
      const DWORD number = 1;
      write_run_value(c.type, &number, sizeof number);
    } else {
      write_run_value(c.type, text, sizeof text);
    }
    EXPECT_EQ(is_autostart_registered(), c.registered) << c.name;
  }
}

TEST(AutostartCommand, QuotesThePathAndAddsTheSwitch) {
  EXPECT_EQ(autostart_command(std::filesystem::path(L"C:\\Program Files\\VIZARA VEZ\\vizara-vez.exe")),
            "\"C:\\Program Files\\VIZARA VEZ\\vizara-vez.exe\" --minimized");
  // Non-ASCII folder names reach the value as UTF-8 text.
  EXPECT_EQ(autostart_command(std::filesystem::path(L"C:\\B\u00FCro\\vez.exe")),
            "\"C:\\B\xC3\xBCro\\vez.exe\" --minimized");
}

}  // namespace
}  // namespace vez
