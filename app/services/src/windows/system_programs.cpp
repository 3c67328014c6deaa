#include "../system_programs.hpp"

#include <windows.h>

#include <string>

namespace vez {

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
