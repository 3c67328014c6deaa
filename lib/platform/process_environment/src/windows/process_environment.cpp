#include "vez/platform/process_environment.hpp"

#include <windows.h>

#include <cstdlib>

#include "environment_name.hpp"
#include "vez/platform/win32.hpp"

namespace vez::platform {
namespace {

// UTF-8 of a wide text, or nothing when it holds a lone surrogate.
std::optional<std::string> strict_utf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

}  // namespace

std::optional<std::string> environment_variable(std::string_view name) {
  if (!acceptable_environment_entry(name, {})) return std::nullopt;
  const std::wstring wide_name = win32::wide_from_utf8(name);
  std::wstring value(256, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, with an empty value
    }
    if (length < value.size()) {
      value.resize(length);
      return strict_utf8(value);
    }
    value.resize(length);  // the room it needs, its terminating NUL counted; it may grow meanwhile
  }
  return std::nullopt;
}

bool set_environment_variable(std::string_view name, std::string_view value) {
  if (!acceptable_environment_entry(name, value)) return false;
  const std::wstring wide_name = win32::wide_from_utf8(name);
  const std::wstring wide_value = win32::wide_from_utf8(value);
  // The C runtime's copy, which std::getenv reads, then the system's block, which the web view and
  // child processes see.
  if (::_wputenv_s(wide_name.c_str(), wide_value.c_str()) != 0) return false;
  return ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.empty() ? nullptr : wide_value.c_str()) != FALSE;
}

bool remove_environment_variable(std::string_view name) {
  if (!acceptable_environment_entry(name, {})) return false;
  const std::wstring wide_name = win32::wide_from_utf8(name);
  // An empty value removes the C runtime's entry; no value removes the system's. Removing a
  // variable that is not set succeeds in the C runtime and fails with ERROR_ENVVAR_NOT_FOUND in
  // the system's block, which is no failure here.
  if (::_wputenv_s(wide_name.c_str(), L"") != 0) return false;
  return ::SetEnvironmentVariableW(wide_name.c_str(), nullptr) != FALSE || ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

}  // namespace vez::platform
