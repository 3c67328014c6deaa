#pragma once
// Moving the configuration file of an older version into place at start-up.
//
// Legacy files, in the order they are looked for:
//   1. the app data folder's "v2a-viz-config.json"
//   2. the working folder's "vizara-vez-config.json"
//   3. the working folder's "v2a-viz-config.json"
// When there is no configuration file yet, the first legacy file that exists is loaded and saved
// as the configuration file, and then deleted. A file that cannot be loaded (another user's, or
// damaged) stays where it is and nothing is saved, so the next start tries again. Once the
// configuration file exists, the working folder's copies of both names are deleted without being
// read, unless one of them is the configuration file itself.
#include <filesystem>
#include <string_view>

namespace vez {

inline constexpr std::string_view kLegacyConfigFileName = "v2a-viz-config.json";

// `working_folder` empty: the working-folder names stand for themselves (relative names).
// Every failure is silent.
void migrate_legacy_config(const std::filesystem::path& config_path,
                           const std::filesystem::path& app_folder,
                           const std::filesystem::path& working_folder);

}  // namespace vez
