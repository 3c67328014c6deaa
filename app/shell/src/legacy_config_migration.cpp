#include "vez/shell/legacy_config_migration.hpp"

#include "vez/config/config_file.hpp"

#include <array>
#include <system_error>

namespace vez {
namespace {

namespace fs = std::filesystem;

bool file_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error) && !error;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error) && !error;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

void move_first_legacy_file(const fs::path& config_path, const std::array<fs::path, 3>& legacy) {
  for (const auto& candidate : legacy) {
    if (!file_exists(candidate)) continue;
    with_config_lock([&] {
      // Why a copy did not open goes to the error log of the app data folder, never beside a copy
      // in the working folder.
      auto loaded = load_config_file(candidate, config_path);
      if (!loaded) return;  // left in place for the next start
      if (!*loaded) {
        remove_quietly(candidate);  // an empty file holds nothing to keep
        return;
      }
      if (save_config_file(config_path, **loaded)) remove_quietly(candidate);
    });
    return;  // only the first one that exists is tried
  }
}

}  // namespace

void migrate_legacy_config(const fs::path& config_path, const fs::path& app_folder,
                           const fs::path& working_folder) {
  const fs::path working_legacy = working_folder / kLegacyConfigFileName;
  const fs::path working_current = working_folder / kConfigFileName;

  if (!file_exists(config_path)) {
    move_first_legacy_file(config_path,
                           {app_folder / kLegacyConfigFileName, working_current, working_legacy});
  }
  if (!file_exists(config_path)) return;
  for (const auto& copy : {working_legacy, working_current}) {
    if (file_exists(copy) && !same_file(copy, config_path)) remove_quietly(copy);
  }
}

}  // namespace vez
