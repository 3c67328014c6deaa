/*
 * Converts text between UTF-16 and UTF-8, and looks up system error messages and module paths.
 * Each conversion calls Windows twice, first to measure the result and then to fill a string of
 * that size.
 */
#include "vez/platform/win32.hpp"

#include <windows.h>

#include <fmt/format.h>

#include <climits>
#include <vector>

namespace vez::platform::win32 {

std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  // The Windows call takes its length as an int, so a longer text becomes a single U+FFFD as a
  // whole.
  if (text.size() > INT_MAX) return std::wstring(1, L'\uFFFD');
  const int size = static_cast<int>(text.size());
  // With an explicit size instead of -1 no terminator is counted, so `length` is exactly the
  // string's size.
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (length <= 0) return std::wstring(1, L'\uFFFD');
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string utf8_from_wide(std::wstring_view text) {
  if (text.empty()) return {};
  if (text.size() > INT_MAX) return "\xEF\xBF\xBD";
  const int size = static_cast<int>(text.size());
  // Without WC_ERR_INVALID_CHARS a lone surrogate becomes U+FFFD.
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return "\xEF\xBF\xBD";
  std::string narrow(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

std::string utf8_from_path(const std::filesystem::path& path) { return utf8_from_wide(path.native()); }

std::string error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER Windows stores a pointer to its own allocation, hence the cast of
  // `&buffer` and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are passed.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = utf8_from_wide(std::wstring_view(buffer, length));
  if (buffer != nullptr) ::LocalFree(buffer);
  // Closing periods and spaces go too: "Access is denied.\r\n" becomes "Access is denied". A text
  // of nothing else ends up empty and gives the hexadecimal form, 0x00000005 for code 5.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return fmt::format("Windows error 0x{:08X}", code);
  return text;
}

std::expected<std::filesystem::path, unsigned long> module_path(void* module) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(static_cast<HMODULE>(module), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::unexpected(::GetLastError());
    // A path that filled the whole buffer may have been cut short.
    if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
    // Doubling from MAX_PATH (260) gives 520, 1040 and so on up to 16640 and 33280; the last is
    // past this limit, so a path that still fills it ends the loop with an error.
    if (buffer.size() >= 32768) return std::unexpected(static_cast<unsigned long>(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace vez::platform::win32
