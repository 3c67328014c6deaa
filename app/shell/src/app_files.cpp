#include "vez/shell/app_files.hpp"

#include "vez/base/file_io.hpp"
#include "vez/state/app_state.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

namespace vez {
namespace {

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return std::nullopt;
}

std::filesystem::path current_folder() {
  std::error_code error;
  auto folder = std::filesystem::current_path(error);
  return error ? std::filesystem::path{} : folder;
}

}  // namespace

std::optional<std::filesystem::path> user_data_folder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  if (auto home = home_folder()) return *home / ".local" / "share";
  return std::nullopt;
}

AppFiles app_files_in(const std::filesystem::path& folder) {
  return AppFiles{.folder = folder,
                  .log_file = folder / kLogFileName,
                  .config_file = folder / kConfigFileName,
                  .working_folder = current_folder()};
}

std::expected<AppFiles, std::string> resolve_app_files(
    std::string_view identifier, const std::optional<std::filesystem::path>& data_folder) {
  std::filesystem::path folder;
  if (data_folder) {
    folder = *data_folder / identifier;
  } else {
    folder = current_folder();
    if (folder.empty()) return std::unexpected(std::string("neither the app data folder nor the working folder can be found"));
  }
  std::error_code error;
  if (!std::filesystem::exists(folder, error) || error) {
    std::filesystem::create_directories(folder, error);  // a failure shows in the later writes
  }
  return app_files_in(folder);
}

void remove_stale_temporary_files(const AppFiles& files) {
  (void)remove_stale_replacements(files.config_file);
  (void)remove_stale_replacements(files.log_file);
}

}  // namespace vez
