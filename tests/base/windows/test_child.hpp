#pragma once
// vez_test_child.exe, the helper program built beside these tests, by its full path.
#include <windows.h>

#include <filesystem>
#include <string>

namespace vez::test_child {

// The folder of the running test program.
inline std::filesystem::path own_folder() {
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(length);
  return std::filesystem::path(buffer).parent_path();
}

inline const std::filesystem::path& program() {
  static const std::filesystem::path path = own_folder() / "vez_test_child.exe";
  return path;
}

}  // namespace vez::test_child
