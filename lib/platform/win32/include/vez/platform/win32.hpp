#pragma once
// The Windows layers' own helpers: Windows' wide texts are UTF-16, this program's are UTF-8.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vez::platform::win32 {

// Invalid input becomes U+FFFD either way.
std::wstring wide_from_utf8(std::string_view text);
std::string utf8_from_wide(std::wstring_view text);
std::string utf8_from_path(const std::filesystem::path& path);

// The system's text for a Windows error code (GetLastError, a registry call's result), without
// its closing line break; the code in hexadecimal when the system has no text for it.
std::string error_text(unsigned long code);

// The full path of a loaded module's file; nullptr is the running program. The error is a
// Windows error code.
std::expected<std::filesystem::path, unsigned long> module_path(void* module);

}  // namespace vez::platform::win32
