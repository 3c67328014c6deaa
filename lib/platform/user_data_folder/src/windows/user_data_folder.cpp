/*
 * Gives the roaming folder as the user's data folder; a failure becomes an empty optional, without
 * its text.
 */
#include "vez/platform/user_data_folder.hpp"

#include "vez/platform/known_folders.hpp"

namespace vez::platform {

std::optional<std::filesystem::path> user_data_folder() {
  auto folder = roaming_app_data_folder();
  if (!folder) return std::nullopt;
  return *std::move(folder);
}

}  // namespace vez::platform
