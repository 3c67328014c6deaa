/*
 * Fills an app data folder and a working folder with chosen files, runs migrate_legacy_config
 * once, and compares the configuration that loads afterwards and the files that remain. A
 * MigrationCase gives the files beforehand and both expected outcomes; its fixture turns place
 * names into paths and lists what is left. An identity number goes into a record as its public key
 * and is read back through load_config_file, which shows which source won. A separate test covers
 * a destination that cannot be written.
 */
#include "vez/shell/legacy_config_migration.hpp"

#include "vez/config/config_file.hpp"

#include "../config/config_test_support.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vez {
namespace {

namespace fs = std::filesystem;

// What a file holds before the migration: a sealed record with identity N (its public key is 32
// bytes of N), bytes that do not unseal for this user, or nothing.
struct Content {
  enum Kind { Record, Undecryptable, Empty } kind;
  // Has a meaning only for Record; the other two kinds leave it at 0.
  int identity = 0;
};
constexpr Content record(int identity) { return {Content::Record, identity}; }
constexpr Content kUndecryptable{Content::Undecryptable};
constexpr Content kEmpty{Content::Empty};

// Places: "app/<name>" is the app data folder, "work/<name>" the working folder.
struct MigrationCase {
  const char* name;
  std::map<std::string, Content> before;
  // Empty means that loading succeeds and finds no configuration, not that loading fails.
  std::optional<int> config_identity;  // the configuration file afterwards, if any
  // Compared as a whole, so a missing or an extra file fails the case, error_log included. Write
  // the names in byte order: "app/v2a-viz-config.json" comes before "app/vizara-vez-config.json"
  // because '2' sorts before 'i'.
  std::vector<std::string> left;       // every file left in the two folders afterwards, sorted
  bool working_folder_is_app_folder = false;
};

// Only the public key differs between records. The identity is cut to one byte, so identities must
// stay within 0 to 255 to be told apart; 3 gives 32 bytes of value 3.
NodeConfig record_with_identity(int identity) {
  NodeConfig config;
  config.private_key_base64 = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
  config.public_key = std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(identity));
  config.signaling_server_url = "https://server.example";
  return config;
}

class LegacyConfigMigration : public testing::ConfigFolderTest,
                              public ::testing::WithParamInterface<MigrationCase> {
 protected:
  fs::path app() const { return dir_ / "app"; }
  fs::path work() const { return GetParam().working_folder_is_app_folder ? app() : dir_ / "work"; }
  // A name without "app/" in front is taken as "work/" and loses five characters unchecked, so
  // each name in a case needs one of the two prefixes.
  fs::path place(const std::string& name) const {
    return name.starts_with("app/") ? app() / name.substr(4) : work() / name.substr(5);
  }
  std::vector<std::string> files_left() const {
    std::vector<std::string> names;
    for (const auto& [folder, label] : {std::pair{app(), "app/"}, std::pair{work(), "work/"}}) {
      // With one shared folder the files would be listed twice; they count under "app/" only. The
      // label is a plain char pointer, so std::string is needed to compare text and not addresses.
      if (label == std::string("work/") && GetParam().working_folder_is_app_folder) continue;
      for (const auto& entry : fs::directory_iterator(folder)) names.push_back(label + entry.path().filename().string());
    }
    // A directory iterator gives entries in no fixed order.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_P(LegacyConfigMigration, MovesTheFirstLegacyFileAndCleansTheWorkingFolder) {
  fs::create_directories(app());
  // Does nothing when both are the same folder. Both must exist even for a case without files,
  // because files_left() iterates over them.
  fs::create_directories(work());
  for (const auto& [name, content] : GetParam().before) {
    switch (content.kind) {
      case Content::Record:
        ASSERT_TRUE(save_config_file(place(name), record_with_identity(content.identity)));
        break;
      case Content::Undecryptable:
        testing::write_file(place(name), "\x01sealed for another user, or damaged");
        break;
      case Content::Empty:
        testing::write_file(place(name), "");
        break;
    }
  }

  migrate_legacy_config(app() / "vizara-vez-config.json", app(), work());

  const auto loaded = load_config_file(app() / "vizara-vez-config.json");
  // Two layers: the outer one says that loading worked, the inner one whether there is a
  // configuration. An absent file must pass the first and be empty in the second.
  ASSERT_TRUE(loaded);
  if (GetParam().config_identity) {
    ASSERT_TRUE(*loaded);
    EXPECT_EQ((*loaded)->public_key, record_with_identity(*GetParam().config_identity).public_key);
  } else {
    EXPECT_FALSE(*loaded);
  }
  EXPECT_EQ(files_left(), GetParam().left);
}

// The first three cases walk down the order of sources by taking away the winner: 1 out of 1, 2
// and 3, then 2 out of 2 and 3, then 3 alone. An undecryptable file ends the search, so record 2
// behind it is neither used nor deleted.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyConfigMigration,
    ::testing::Values(
        MigrationCase{"AppFolderLegacyComesFirstAndWorkingCopiesGo",
                      {{"app/v2a-viz-config.json", record(1)},
                       {"work/vizara-vez-config.json", record(2)},
                       {"work/v2a-viz-config.json", record(3)}},
                      1,
                      {"app/vizara-vez-config.json"}},
        MigrationCase{"WorkingFolderCurrentNameNext",
                      {{"work/vizara-vez-config.json", record(2)}, {"work/v2a-viz-config.json", record(3)}},
                      2,
                      {"app/vizara-vez-config.json"}},
        MigrationCase{"WorkingFolderLegacyNameLast", {{"work/v2a-viz-config.json", record(3)}}, 3,
                      {"app/vizara-vez-config.json"}},
        // The error log says why it did not open.
        MigrationCase{"UndecryptableLegacyStaysAndNoConfigurationIsWritten",
                      {{"app/v2a-viz-config.json", kUndecryptable}, {"work/vizara-vez-config.json", record(2)}},
                      std::nullopt,
                      {"app/error_log", "app/v2a-viz-config.json", "work/vizara-vez-config.json"}},
        MigrationCase{"UndecryptableWorkingCopyStaysAndItsReasonIsLoggedInTheAppFolder",
                      {{"work/vizara-vez-config.json", kUndecryptable}},
                      std::nullopt,
                      {"app/error_log", "work/vizara-vez-config.json"}},
        MigrationCase{"EmptyLegacyIsDeletedWithoutAConfiguration", {{"app/v2a-viz-config.json", kEmpty}},
                      std::nullopt, {}},
        MigrationCase{"PresentConfigurationIsKeptAndWorkingCopiesGoUnread",
                      {{"app/vizara-vez-config.json", record(5)},
                       {"app/v2a-viz-config.json", record(1)},
                       {"work/vizara-vez-config.json", kUndecryptable},
                       {"work/v2a-viz-config.json", kUndecryptable}},
                      5,
                      {"app/v2a-viz-config.json", "app/vizara-vez-config.json"}},
        MigrationCase{"WorkingFolderIsTheAppFolderTheConfigurationSurvives",
                      {{"app/vizara-vez-config.json", record(5)}, {"app/v2a-viz-config.json", record(1)}},
                      5,
                      {"app/vizara-vez-config.json"},
                      true},
        MigrationCase{"NothingToMigrate", {}, std::nullopt, {}}),
    [](const auto& info) { return std::string(info.param.name); });

class LegacyConfigSaveFailure : public testing::ConfigFolderTest {};

TEST_F(LegacyConfigSaveFailure, TheLegacyFileStaysForTheNextStart) {
  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  // Saving the same record works here, so the later failure comes from the missing folder and not
  // from the content.
  ASSERT_TRUE(save_config_file(work / "v2a-viz-config.json", record_with_identity(3)));
  // The app data folder could not be made: the configuration file cannot be written.
  const fs::path missing_app = dir_ / "no-such-folder";
  migrate_legacy_config(missing_app / "vizara-vez-config.json", missing_app, work);
  // The source may go only once the new file is written; deleting it earlier would lose the only
  // copy.
  EXPECT_TRUE(fs::exists(work / "v2a-viz-config.json"));
  EXPECT_FALSE(fs::exists(missing_app / "vizara-vez-config.json"));
}

}  // namespace
}  // namespace vez
