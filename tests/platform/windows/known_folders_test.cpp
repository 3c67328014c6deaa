// RoamingAppData, the user's data folder, and the program's own path under Wine.
#include "vez/platform/known_folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "vez/platform/autostart.hpp"
#include "vez/platform/user_data_folder.hpp"

namespace vez::platform {
namespace {

TEST(KnownFolders, RoamingAppDataIsAnAbsoluteFolderThatExists) {
  const auto folder = roaming_app_data_folder();
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_TRUE(folder->is_absolute()) << folder->u8string().size();
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_directory(*folder, ec));
  // The user's own AppData\Roaming, not a folder shared by all users.
  EXPECT_EQ(folder->filename(), std::filesystem::path(L"Roaming"));
}

TEST(KnownFolders, TheUsersDataFolderIsRoamingAppData) {
  const auto roaming = roaming_app_data_folder();
  ASSERT_TRUE(roaming.has_value()) << roaming.error();
  EXPECT_EQ(user_data_folder(), *roaming);
}

TEST(KnownFolders, ExecutablePathIsThisTestProgram) {
  const auto executable = own_executable_path();
  ASSERT_TRUE(executable.has_value()) << executable.error().message();
  EXPECT_TRUE(executable->is_absolute());
  EXPECT_EQ(executable->filename(), std::filesystem::path(L"platform_windows_test.exe"));
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_regular_file(*executable, ec));
}

}  // namespace
}  // namespace vez::platform
