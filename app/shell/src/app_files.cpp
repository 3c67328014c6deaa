/*
 * Settles where the program keeps its log and configuration: the folder is chosen and created
 * first, then the file paths are built from it without touching the disk again except to ask for
 * the working folder.
 */
#include "vez/shell/app_files.hpp"

#include "vez/base/file_io.hpp"
#include "vez/config/config_file.hpp"
#include "vez/platform/user_data_folder.hpp"

#include <system_error>

namespace vez {
namespace {

std::filesystem::path current_folder() {
  std::error_code error;
  auto folder = std::filesystem::current_path(error);
  // Empty stands for failure: resolve_app_files turns it into an error, while app_files_in passes
  // it on as the working folder.
  return error ? std::filesystem::path{} : folder;
}

}  // namespace

std::optional<std::filesystem::path> user_data_folder() { return platform::user_data_folder(); }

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
    // The identifier must be relative, since joining an absolute path would replace the data
    // folder.
    folder = *data_folder / identifier;
  } else {
    // The identifier is not appended here, so the files lie directly in the working folder.
    folder = current_folder();
    if (folder.empty()) return std::unexpected(std::string("neither the app data folder nor the working folder can be found"));
  }
  std::error_code error;
  if (!std::filesystem::exists(folder, error) || error) {
    std::filesystem::create_directories(folder, error);  // a failure shows in the later writes
  }
  return app_files_in(folder);
}

void remove_stale_temporary_files(const AppFiles& files) { (void)remove_stale_replacements_in(files.folder); }

}  // namespace vez
