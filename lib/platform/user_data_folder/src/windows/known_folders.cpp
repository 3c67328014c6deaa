/*
 * Asks the shell for the roaming folder and turns its wide string into a path, or the failed
 * HRESULT into text.
 */
#include "vez/platform/known_folders.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "vez/platform/win32.hpp"

namespace vez::platform {

std::expected<std::filesystem::path, std::string> roaming_app_data_folder() {
  PWSTR folder = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  // The buffer is the caller's to free, also when the call fails.
  std::expected<std::filesystem::path, std::string> found =
      SUCCEEDED(result) && folder != nullptr
          ? std::expected<std::filesystem::path, std::string>(std::filesystem::path(folder))
          : std::unexpected(win32::error_text(static_cast<unsigned long>(result)));
  ::CoTaskMemFree(folder);
  // The path holds its own copy of the characters, so it stays valid after the shell's buffer is
  // freed.
  return found;
}

}  // namespace vez::platform
