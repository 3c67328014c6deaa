#include "../system_programs.hpp"

#include <windows.h>

#include <string>

namespace vez {
namespace {

// A folder that Windows tells by filling a buffer (GetSystemDirectoryW and its kind); empty when
// it cannot.
template <typename Call>
std::filesystem::path system_folder(Call call) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const UINT length = call(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(length);  // the room it needs, its terminating NUL counted
  }
  return {};
}

}  // namespace

// System32 (netsh), the Windows folder, WMI's tools and Windows PowerShell 5.1, which every
// Windows 10 and 11 has there.
std::vector<std::filesystem::path> system_program_folders() {
  const std::filesystem::path system = system_folder(GetSystemDirectoryW);
  const std::filesystem::path windows = system_folder(GetSystemWindowsDirectoryW);
  std::vector<std::filesystem::path> folders;
  if (!system.empty()) folders.push_back(system);
  if (!windows.empty()) folders.push_back(windows);
  if (!system.empty()) {
    folders.push_back(system / L"Wbem");
    folders.push_back(system / L"WindowsPowerShell" / L"v1.0");
  }
  return folders;
}

bool has_folder_part(std::string_view program) { return program.find_first_of("/\\:") != std::string_view::npos; }

// A file (not a folder) of that name, ".exe" added to a name without an extension, as the system's
// search does for a program name.
std::optional<std::filesystem::path> program_in(const std::filesystem::path& folder, std::string_view name) {
  std::filesystem::path candidate = folder / name;
  if (!candidate.has_extension()) candidate += L".exe";
  const DWORD attributes = GetFileAttributesW(candidate.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
  return candidate;
}

}  // namespace vez
