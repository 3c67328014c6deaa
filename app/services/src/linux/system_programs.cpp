/*
 * Tells bare program names from names with a slash, and finds the runnable file for a name in one
 * folder.
 */
#include "../system_programs.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace vez {

bool has_folder_part(std::string_view program) { return program.find('/') != std::string_view::npos; }

// An executable regular file of that name.
std::optional<std::filesystem::path> program_in(const std::filesystem::path& folder, std::string_view name) {
  std::filesystem::path candidate = folder / name;
  struct stat st{};
  // Folders can pass the X_OK check too, so S_ISREG has to rule them out.
  if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
    return candidate;
  }
  return std::nullopt;
}

}  // namespace vez
