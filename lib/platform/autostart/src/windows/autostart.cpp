// Autostart through the registry: HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run,
// value "VIZARAVEZ" (REG_SZ), holding the quoted path of this executable and " --minimized".
// There is no autostart folder on this platform; the overloads that take one are not provided.
#include "vez/platform/autostart.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "vez/logging/log.hpp"
#include "vez/platform/win32.hpp"

namespace vez {
namespace {

constexpr std::string_view kLogTarget = "platform::autostart";
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"VIZARAVEZ";

// An open registry key, closed when it goes.
class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::wstring autostart_value(const std::filesystem::path& executable) {
  return L"\"" + executable.native() + L"\" --minimized";
}

}  // namespace

std::expected<std::filesystem::path, std::error_code> own_executable_path() {
  auto path = platform::win32::module_path(nullptr);
  if (!path) return std::unexpected(std::error_code(static_cast<int>(path.error()), std::system_category()));
  return *path;
}

std::string autostart_command(const std::filesystem::path& executable) {
  return platform::win32::utf8_from_wide(autostart_value(executable));
}

bool is_autostart_registered() {
  RegistryKey key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, key.out()) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  // Only the value's type is asked for: what it starts is not compared with this executable.
  if (::RegQueryValueExW(key.get(), kValueName, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) return false;
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

std::expected<void, std::string> set_autostart(bool enable) {
  RegistryKey key;
  const LSTATUS opened = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
  if (opened != ERROR_SUCCESS) {
    return std::unexpected(
        fmt::format("Failed to open Windows Run registry key: {}", platform::win32::error_text(opened)));
  }
  if (!enable) {
    ::RegDeleteValueW(key.get(), kValueName);  // a missing value is no failure
    log::info(kLogTarget, "Unregistered Windows autostart");
    return {};
  }

  const auto executable = own_executable_path();
  if (!executable) {
    return std::unexpected(fmt::format("Failed to get executable path: {}",
                                       platform::win32::error_text(static_cast<unsigned long>(executable.error().value()))));
  }
  const std::wstring value = autostart_value(*executable);
  const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));  // with the closing NUL
  const LSTATUS written =
      ::RegSetValueExW(key.get(), kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes);
  if (written != ERROR_SUCCESS) {
    return std::unexpected(
        fmt::format("Failed to write to Windows Run registry key: {}", platform::win32::error_text(written)));
  }
  log::info(kLogTarget, "Registered Windows autostart: {}", platform::win32::utf8_from_wide(value));
  return {};
}

}  // namespace vez
