/*
 * Exercises the getters and updaters of the settings against a real configuration file in a test
 * folder. Updaters are called with the file's path, and stored() then loads the record back to see
 * what was written. The tests cover a missing file, a readable one, one that no longer unseals and
 * one with broken JSON. Auto-start also involves an entry outside the file, which FakeAutostart
 * plays in memory.
 */
#include "vez/commands/settings_commands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config_test_support.hpp"
#include "vez/config/config_file.hpp"
#include "vez/config/defaults.hpp"
#include "vez/config/load_config.hpp"

namespace vez {
namespace {

using testing::ConfigFolderTest;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

class SettingsCommandsTest : public ConfigFolderTest {
 protected:
  // Loads the record afresh from disk on each call. A missing or unreadable file fails the test
  // but still returns an empty NodeConfig, so the caller goes on without dereferencing nothing.
  NodeConfig stored() {
    auto loaded = load_config_file(config_path());
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? **loaded : NodeConfig{};
  }
  // A file this user's key cannot open: sealed, then a byte in the middle of the sealed text
  // changed (on both systems the seal is authenticated, so it no longer opens).
  void seal_unopenable() {
    // The updater creates the file if there is none, so this works from an empty folder.
    ASSERT_TRUE(update_mtu(config_path(), 1200));
    std::string sealed = read_file(config_path());
    ASSERT_GT(sealed.size(), 64u);
    // XOR with a nonzero value always changes the byte, whatever it was, and the length stays the
    // same.
    sealed[sealed.size() / 2] = static_cast<char>(sealed[sealed.size() / 2] ^ 0x5a);
    write_file(config_path(), sealed);
  }
};

TEST_F(SettingsCommandsTest, GettersAnswerDefaultsAndWriteNothingWithoutAFile) {
  // Fixes the computer name that the device name falls back to, so the expectation does not depend
  // on the machine running the test.
  ScopedEnv name("COMPUTERNAME", "lab-machine");
  EXPECT_EQ(get_mtu(config_path()), 1100);
  EXPECT_FALSE(get_auto_connect_setting(config_path()));
  EXPECT_EQ(get_udp_relay_server(config_path()), std::nullopt);
  EXPECT_EQ(get_my_device_name(config_path()), "lab-machine");
  // Reading defaults must not create a file, since that would also create an identity before the
  // user has changed a setting.
  EXPECT_FALSE(std::filesystem::exists(config_path()));
}

TEST_F(SettingsCommandsTest, FirstUpdaterCreatesAFreshIdentityWithTheOneField) {
  ASSERT_EQ(update_mtu(config_path(), 1400), "Saved packet size setting");
  const NodeConfig config = stored();
  EXPECT_EQ(config.mtu, 1400);
  EXPECT_EQ(config.public_key.size(), 32u);
  EXPECT_FALSE(config.private_key_base64.empty());
  // The fields the updater was not asked about hold the defaults of a new record.
  EXPECT_EQ(config.signaling_server_url, default_signaling_url());
  EXPECT_EQ(config.udp_relay_server, default_relay_server());
  EXPECT_EQ(get_mtu(config_path()), 1400);
}

// Each updater's answer and the field it leaves behind; the identity stays the same throughout.
TEST_F(SettingsCommandsTest, EachUpdaterAnswersItsTextAndChangesOneField) {
  // One updater call: the text it must answer, and a predicate on the record it leaves behind.
  struct Case {
    const char* name;
    std::function<SettingAnswer(const std::filesystem::path&)> update;
    const char* answer;
    std::function<bool(const NodeConfig&)> holds;
  };
  // The cases run in order on one file. The blank relay comes after a stored one and so has
  // something to clear, and auto-connect is switched off after it was switched on.
  const std::vector<Case> cases{
      {"mtu_zero_is_stored", [](auto& p) { return update_mtu(p, 0); }, "Saved packet size setting",
       [](const NodeConfig& c) { return c.mtu == 0; }},
      {"device_name_untrimmed", [](auto& p) { return update_device_name(p, "  desk "); }, "Saved device name",
       [](const NodeConfig& c) { return c.device_name == "  desk "; }},
      {"device_name_empty", [](auto& p) { return update_device_name(p, ""); }, "Saved device name",
       [](const NodeConfig& c) { return c.device_name == ""; }},
      {"relay_with_blanks_kept", [](auto& p) { return update_udp_relay_server(p, " relay.example:51821 "); },
       "Saved relay server", [](const NodeConfig& c) { return c.udp_relay_server == " relay.example:51821 "; }},
      {"relay_blank_clears", [](auto& p) { return update_udp_relay_server(p, " \t "); }, "Saved relay server",
       [](const NodeConfig& c) { return !c.udp_relay_server; }},
      {"relay_null_clears", [](auto& p) { return update_udp_relay_server(p, std::nullopt); }, "Saved relay server",
       [](const NodeConfig& c) { return !c.udp_relay_server; }},
      {"server_url_as_received", [](auto& p) { return update_signaling_url(p, " http://127.0.0.2:8080 "); },
       "Saved server address", [](const NodeConfig& c) { return c.signaling_server_url == " http://127.0.0.2:8080 "; }},
      {"auto_connect_on", [](auto& p) { return update_auto_connect_setting(p, true); }, "Auto-connect enabled",
       [](const NodeConfig& c) { return c.auto_connect; }},
      {"auto_connect_off", [](auto& p) { return update_auto_connect_setting(p, false); }, "Auto-connect disabled",
       [](const NodeConfig& c) { return !c.auto_connect; }},
  };
  // This first update creates the file and its key pair, so that there is an identity to compare
  // with after each case.
  ASSERT_TRUE(update_mtu(config_path(), 1300));
  const auto identity = stored().public_key;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.update(config_path()), c.answer);
    const NodeConfig config = stored();
    EXPECT_TRUE(c.holds(config));
    EXPECT_EQ(config.public_key, identity);
  }
}

TEST_F(SettingsCommandsTest, EmptyDeviceNameFallsBackToTheComputerName) {
  ScopedEnv name("COMPUTERNAME", "lab-machine");
  ASSERT_TRUE(update_device_name(config_path(), "   "));
  // Blanks count as a name; the fallback applies to the empty text alone.
  EXPECT_EQ(get_my_device_name(config_path()), "   ");
  ASSERT_TRUE(update_device_name(config_path(), ""));
  EXPECT_EQ(get_my_device_name(config_path()), "lab-machine");
}

TEST_F(SettingsCommandsTest, AFileThatCannotBeOpenedIsNeverReplaced) {
  seal_unopenable();
  const std::string before = read_file(config_path());
  // The five updaters below give this same text, because each has to open the existing record
  // before it can change a field.
  const std::string refusal = "Failed to receive packet: Failed to decrypt configuration file via DPAPI";
  EXPECT_EQ(update_mtu(config_path(), 1400), std::unexpected(refusal));
  EXPECT_EQ(update_device_name(config_path(), "x"), std::unexpected(refusal));
  EXPECT_EQ(update_udp_relay_server(config_path(), "r:1"), std::unexpected(refusal));
  EXPECT_EQ(update_signaling_url(config_path(), "https://a"), std::unexpected(refusal));
  EXPECT_EQ(update_auto_connect_setting(config_path(), true), std::unexpected(refusal));
  // The getters have no way to report a failure here and answer the same defaults as without a
  // file.
  EXPECT_EQ(get_mtu(config_path()), 1100);
  EXPECT_FALSE(get_auto_connect_setting(config_path()));
  // Byte for byte the same file: writing a new record over it would lose the identity sealed
  // inside.
  EXPECT_EQ(read_file(config_path()), before);
}

TEST_F(SettingsCommandsTest, CorruptFileIsRefusedAndKept) {
  write_file(config_path(), "{not json");
  EXPECT_FALSE(update_mtu(config_path(), 1400).has_value());
  EXPECT_EQ(read_file(config_path()), "{not json");
}

// Stands in for the system's auto-start entry. With refusal set, switching fails with that text
// and registered keeps its value.
struct FakeAutostart {
  bool registered = false;
  std::optional<std::string> refusal;
  // The two functions hold a pointer to this object, so it must outlive the port; changes made to
  // registered later show through a port already given out.
  AutostartPort port() {
    return {.is_registered = [this] { return registered; },
            .set = [this](bool enable) -> std::expected<void, std::string> {
              if (refusal) return std::unexpected(*refusal);
              registered = enable;
              return {};
            }};
  }
};

// Why a file does not open is written once for that file, and never by a getter: the settings
// page calls the getters and load_config on every visit.
TEST_F(SettingsCommandsTest, AFileThatCannotBeOpenedIsLoggedOnceAndNeverByAGetter) {
  ScopedEnv name("COMPUTERNAME", "lab-machine");
  seal_unopenable();
  // The error log split into lines, or an empty list when there is no log file.
  const auto entries = [&] {
    const auto log = dir_ / "error_log";
    if (!std::filesystem::exists(log)) return std::vector<std::string>{};
    std::vector<std::string> lines;
    std::string text = read_file(log);
    // A final line break adds no empty entry: "a\nb\n" gives "a" and "b", then at equals the size
    // and the loop ends. A last line without a break is taken up to the end of the text.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  };
  FakeAutostart entry;
  // Getters go first, while the log is still empty, so an entry written by one of them cannot be
  // mistaken for an entry of the calls further down.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(get_mtu(config_path()), 1100);
    EXPECT_EQ(get_my_device_name(config_path()), "lab-machine");
    EXPECT_EQ(get_udp_relay_server(config_path()), std::nullopt);
    EXPECT_FALSE(get_auto_connect_setting(config_path()));
    EXPECT_FALSE(get_auto_start_setting(config_path(), entry.port()));
  }
  EXPECT_TRUE(entries().empty()) << read_file(dir_ / "error_log");

  // Six failing opens in all, three by load_config and three by update_mtu, share one entry.
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(load_config(config_path()));
    EXPECT_FALSE(update_mtu(config_path(), 1400));
  }
  auto logged = entries();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("load_config_file (unseal): "), std::string::npos) << logged[0];

  // Another content that does not open either is another fault: one entry more.
  std::string other = read_file(config_path());
  // A third of the way in is a different byte from the one damaged at the middle, so the earlier
  // damage remains and the file is merely broken in another way.
  other[other.size() / 3] = static_cast<char>(other[other.size() / 3] ^ 0x21);
  write_file(config_path(), other);
  EXPECT_FALSE(load_config(config_path()));
  EXPECT_FALSE(load_config(config_path()));
  EXPECT_EQ(get_mtu(config_path()), 1100);
  EXPECT_EQ(entries().size(), 2u);
}

TEST_F(SettingsCommandsTest, AutoStartFollowsTheEntry) {
  FakeAutostart entry;
  ASSERT_EQ(update_auto_start_setting(config_path(), true, entry.port()), "Auto-start enabled");
  EXPECT_TRUE(entry.registered);
  EXPECT_TRUE(stored().auto_start);

  // Removed outside the program: the answer is the entry's state, and the record follows.
  entry.registered = false;
  // This getter can write: when the entry and the record disagree, it answers the entry's state
  // and corrects auto_start in the file.
  EXPECT_FALSE(get_auto_start_setting(config_path(), entry.port()));
  EXPECT_FALSE(stored().auto_start);

  EXPECT_EQ(update_auto_start_setting(config_path(), false, entry.port()), "Auto-start disabled");
}

TEST_F(SettingsCommandsTest, AutoStartRefusalChangesNothing) {
  FakeAutostart entry{.refusal = "Failed to write to Windows Run registry key: denied"};
  EXPECT_EQ(update_auto_start_setting(config_path(), true, entry.port()),
            std::unexpected(std::string("Failed to write to Windows Run registry key: denied")));
  // The entry is switched before the record is written, so a refusal leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(config_path()));
}

TEST_F(SettingsCommandsTest, AutoStartWithAnUnreadableFileStillSucceedsAndKeepsTheFile) {
  seal_unopenable();
  const std::string before = read_file(config_path());
  FakeAutostart entry;
  EXPECT_EQ(update_auto_start_setting(config_path(), true, entry.port()), "Auto-start enabled");
  // The answer comes from the entry, which is why it is right even though the record cannot be
  // read.
  EXPECT_TRUE(get_auto_start_setting(config_path(), entry.port()));
  EXPECT_EQ(read_file(config_path()), before);
}

// Two writers of different fields at once: neither change is lost.
TEST_F(SettingsCommandsTest, ConcurrentUpdatersLoseNoChange) {
  // Creates the record first, so both threads change an existing file instead of racing to create
  // an identity.
  ASSERT_TRUE(update_mtu(config_path(), 1000));
  std::thread a([&] {
    // ASSERT_TRUE returns from the lambda alone: a failure ends this thread's loop, and the test
    // still reaches the joins.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(update_mtu(config_path(), static_cast<std::uint16_t>(1000 + i)));
  });
  std::thread b([&] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(update_device_name(config_path(), "name-" + std::to_string(i)));
  });
  a.join();
  b.join();
  const NodeConfig config = stored();
  // Each field must hold its own thread's last value, here 1000 + 19. If loading and saving were
  // not one exclusive step, the other thread could write back an older mtu with its new name.
  EXPECT_EQ(config.mtu, 1019);
  EXPECT_EQ(config.device_name, "name-19");
}

}  // namespace
}  // namespace vez
