#pragma once
// Where the program's files live: the app data folder (the user's data folder joined with the
// application identifier) with the log file and the configuration file in it, and the working
// folder that the legacy configuration files are looked for in.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vez {

inline constexpr std::string_view kLogFileName = "vizara-vez.log";

// The user's data folder of this system (vez/platform/user_data_folder.hpp): on Linux
// $XDG_DATA_HOME when it is an absolute path, else the home folder ($HOME when absolute, else the
// user database's entry) joined with ".local/share"; on Windows RoamingAppData. Nothing when there
// is none.
std::optional<std::filesystem::path> user_data_folder();

struct AppFiles {
  std::filesystem::path folder;          // the app data folder (or the working folder, see below)
  std::filesystem::path log_file;        // folder / "vizara-vez.log"
  std::filesystem::path config_file;     // folder / "vizara-vez-config.json"
  std::filesystem::path working_folder;  // the current folder; empty when it cannot be found
};

// The files in `folder`; the working folder is the current one.
AppFiles app_files_in(const std::filesystem::path& folder);

// The app data folder for `identifier`: user_data_folder() / identifier, or the working folder
// when the user's data folder is unknown; created with its missing parents when it is not there
// (a failure is ignored: later writes then fail on their own). An error only when neither folder
// can be found.
std::expected<AppFiles, std::string> resolve_app_files(
    std::string_view identifier,
    const std::optional<std::filesystem::path>& data_folder = user_data_folder());

// Removes what replacements of the program's files left behind when a run of the program was
// killed during one (saves of the configuration file, trims of the log and of the error log):
// every temporary file in the folder by the one naming rule of replace_file (see
// remove_stale_replacements_in; those of a replacement running in another instance stay).
void remove_stale_temporary_files(const AppFiles& files);

}  // namespace vez
