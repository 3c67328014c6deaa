#pragma once
// The current user's own data folder, in which the app data folder is made (joined with the
// application identifier):
//   Linux    $XDG_DATA_HOME when it is an absolute path, else the home folder ($HOME when
//            absolute, else the user database's entry) joined with ".local/share"
//   Windows  the RoamingAppData known folder
// Nothing when the system tells none.
#include <filesystem>
#include <optional>

namespace vez::platform {

std::optional<std::filesystem::path> user_data_folder();

}  // namespace vez::platform
