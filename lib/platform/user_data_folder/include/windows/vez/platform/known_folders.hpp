#pragma once
// The current user's RoamingAppData known folder (SHGetKnownFolderPath, FOLDERID_RoamingAppData);
// the app data folder is this folder joined with the application identifier. The error is the
// system's text.
#include <expected>
#include <filesystem>
#include <string>

namespace vez::platform {

std::expected<std::filesystem::path, std::string> roaming_app_data_folder();

}  // namespace vez::platform
