/*
 * Converts the name from UTF-8 to UTF-16, has the system turn it into its ASCII form, and converts
 * that back to UTF-8, with refusals carrying the system's error text.
 */
#include "vez/platform/host_name_idna.hpp"

#include <windows.h>

#include <climits>

#include "vez/platform/win32.hpp"

namespace vez::platform {

std::expected<std::string, std::string> host_name_to_ascii(std::string_view name) {
  if (name.empty()) return std::unexpected(std::string("a label is empty"));
  const std::wstring wide = win32::wide_from_utf8(name);
  if (wide.size() > INT_MAX) return std::unexpected(std::string("a label is too long"));
  // Without an output buffer the call only returns the size needed. The input length is explicit,
  // so no terminating NUL is counted or written.
  const int needed = IdnToAscii(0, wide.data(), static_cast<int>(wide.size()), nullptr, 0);
  if (needed <= 0) {
    return std::unexpected("IDNA refuses it: " + win32::error_text(GetLastError()));
  }
  std::wstring ascii(static_cast<std::size_t>(needed), L'\0');
  const int written = IdnToAscii(0, wide.data(), static_cast<int>(wide.size()), ascii.data(), needed);
  if (written <= 0) return std::unexpected("IDNA refuses it: " + win32::error_text(GetLastError()));
  ascii.resize(static_cast<std::size_t>(written));
  return win32::utf8_from_wide(ascii);
}

}  // namespace vez::platform
