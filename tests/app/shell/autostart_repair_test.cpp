/*
 * Checks when repair_autostart writes the autostart entry again. Each row sets up a configuration
 * file, or none, and perhaps an existing entry, runs the repair once, and then looks at the
 * entry's Exec value or at its absence. The rows expect a new entry only when the configuration
 * can be read, asks for autostart and no entry exists.
 */
#include "vez/shell/autostart_repair.hpp"

#include "vez/config/config_file.hpp"
#include "vez/platform/autostart.hpp"
#include "vez/platform/desktop_entry.hpp"

#include "../config/config_test_support.hpp"

#include <gtest/gtest.h>

namespace vez {
namespace {

namespace fs = std::filesystem;

struct RepairCase {
  const char* name;
  enum { NoConfig, Unreadable, AutoStartOn, AutoStartOff } config;
  bool entry_before;  // an entry for another executable is already there
  std::optional<std::string> entry_after_exec;  // the Exec value afterwards; nothing: no entry
};

class AutostartRepair : public testing::ConfigFolderTest, public ::testing::WithParamInterface<RepairCase> {};

TEST_P(AutostartRepair, WritesTheEntryOnlyWhenWantedAndGone) {
  const fs::path autostart = dir_ / "autostart";
  const fs::path entry = autostart / kAutostartEntryName;
  const fs::path executable = "/opt/vez/vizara-vez";
  if (GetParam().config == RepairCase::Unreadable) testing::write_file(config_path(), "\x01not for this user");
  if (GetParam().config == RepairCase::AutoStartOn || GetParam().config == RepairCase::AutoStartOff) {
    NodeConfig config;
    config.signaling_server_url = "https://server.example";
    config.auto_start = GetParam().config == RepairCase::AutoStartOn;
    ASSERT_TRUE(save_config_file(config_path(), config));
  }
  // The old entry names another executable, so its Exec value shows afterwards whether the repair
  // overwrote it.
  if (GetParam().entry_before) ASSERT_TRUE(set_autostart(true, autostart, fs::path("/elsewhere/old-vez")));

  repair_autostart(config_path(), autostart, executable);

  if (!GetParam().entry_after_exec) {
    // The rows that expect nothing had no entry before either, so this shows that the repair made
    // none.
    EXPECT_FALSE(fs::exists(entry));
    return;
  }
  const auto exec = desktop_entry_value(testing::read_file(entry), "Exec");
  ASSERT_TRUE(exec);
  EXPECT_EQ(*exec, *GetParam().entry_after_exec);
}

// In the second row the entry still starts /elsewhere/old-vez after the repair, although
// /opt/vez/vizara-vez was passed in: an entry that is there stays, even when it starts another
// program.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutostartRepair,
    ::testing::Values(
        RepairCase{"WantedAndGoneIsWrittenAgain", RepairCase::AutoStartOn, false,
                   "\"/opt/vez/vizara-vez\" --minimized"},
        RepairCase{"WantedAndPresentIsLeftAloneWhateverItStarts", RepairCase::AutoStartOn, true,
                   "\"/elsewhere/old-vez\" --minimized"},
        RepairCase{"NotWantedWritesNothing", RepairCase::AutoStartOff, false, std::nullopt},
        RepairCase{"NoConfigurationWritesNothing", RepairCase::NoConfig, false, std::nullopt},
        RepairCase{"UnreadableConfigurationWritesNothing", RepairCase::Unreadable, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vez
