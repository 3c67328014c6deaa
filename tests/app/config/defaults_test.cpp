/*
 * Pins down how server addresses are chosen, from the environment value through the built-in
 * default to the address stored in the configuration file. The table tests call the default and
 * migration functions directly, with variables set through ScopedEnv for one case at a time. The
 * later tests run load_config on a real file in a temporary folder and compare what it returns
 * with what load_config_file reads back. The two can differ: a local override may appear in the
 * returned record while the file keeps its previous address.
 */
#include "vez/config/defaults.hpp"

#include <gtest/gtest.h>

#include <array>

#include "config_test_support.hpp"
#include "vez/config/config_file.hpp"
#include "vez/config/load_config.hpp"
#include "vez/base/base64.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/platform/data_protection.hpp"

namespace vez {
namespace {

using testing::ScopedEnv;

// nullptr: the variable is not set.
struct EnvPair {
  // Value of the variable that is looked at first. When set to valid UTF-8 it settles the result,
  // even if blank or local, and second is then ignored.
  const char* first;
  const char* second;
};

// The lengths catch an accidental edit of a constant without repeating its text. The old addresses
// matter as much as the new ones, because migration recognises a stored address by exact
// comparison with them.
TEST(DefaultsTest, BuiltInAddressesHaveTheirFixedForms) {
  EXPECT_EQ(kBuiltinSignalingUrl.size(), 25u);
  EXPECT_EQ(kOldSignalingUrl.size(), 31u);
  EXPECT_EQ(kBuiltinRelayServer.size(), 25u);
  EXPECT_EQ(kOldRelayServer.size(), 25u);
  for (std::string_view url : {kBuiltinSignalingUrl, kOldSignalingUrl}) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_EQ(url.substr(8).find_first_of(":/"), std::string_view::npos) << url;
  }
  EXPECT_TRUE(kBuiltinRelayServer.ends_with(":51821"));
  EXPECT_TRUE(kOldRelayServer.ends_with(":54887"));
  // Migration replaces a stored URL or relay that counts as local, so a built-in one that did
  // would be replaced again on later loads and keep reporting a change.
  for (std::string_view text : {kBuiltinSignalingUrl, kOldSignalingUrl, kBuiltinRelayServer, kOldRelayServer}) {
    EXPECT_FALSE(is_local_address(text)) << text;
  }
}

TEST(DefaultsTest, SignalingUrlFromTheEnvironment) {
  struct Case {
    const char* name;
    EnvPair env;
    std::string expected;
  };
  const std::string builtin(kBuiltinSignalingUrl);
  const std::array cases{
      Case{"neither set", {nullptr, nullptr}, builtin},
      Case{"first trimmed", {"  https://a.example \t", nullptr}, "https://a.example"},
      Case{"second when first unset", {nullptr, " https://vite.example "}, "https://vite.example"},
      Case{"empty first decides alone", {"", "https://vite.example"}, builtin},
      Case{"blank first decides alone", {" \t ", "https://vite.example"}, builtin},
      Case{"local first decides alone", {"http://localhost:8080", "https://vite.example"}, builtin},
      Case{"loopback address", {"http://127.0.0.1:3000", nullptr}, builtin},
      Case{"loopback as a substring", {"http://127.0.0.12", nullptr}, builtin},
      Case{"local second", {nullptr, "http://localhost"}, builtin},
      Case{"name in capitals is not local", {"http://LOCALHOST:1", nullptr}, "http://LOCALHOST:1"},
      Case{"Unicode blanks trimmed", {"\u00a0\u3000https://u.example\u2029\u0085\t", nullptr}, "https://u.example"},
      Case{"first not UTF-8 counts as unset", {"https://\xff.example", "https://vite.example"}, "https://vite.example"},
  };
  for (const auto& c : cases) {
    // Both variables are set or removed for each case, so values from the developer's shell can't
    // leak in. The destructors restore them before the next case starts.
    ScopedEnv first("SIGNALING_SERVER_URL", c.env.first);
    ScopedEnv second("VITE_SIGNALING_URL", c.env.second);
    EXPECT_EQ(default_signaling_url(), c.expected) << c.name;
  }
}

TEST(DefaultsTest, RelayServerFromTheEnvironment) {
  struct Case {
    const char* name;
    EnvPair env;
    std::string expected;
  };
  const std::string builtin(kBuiltinRelayServer);
  // Same precedence as for the URL, plus the word "none", which is matched after trimming and in
  // lower case. In "\xc3(" the first byte announces a two-byte character but "(" can't continue
  // it, so the value is not UTF-8.
  const std::array cases{
      Case{"neither set", {nullptr, nullptr}, builtin},
      Case{"first trimmed", {" relay.example:9 ", nullptr}, "relay.example:9"},
      Case{"second when first unset", {nullptr, "vite.example:1"}, "vite.example:1"},
      Case{"none gives the built-in", {"none", "vite.example:1"}, builtin},
      Case{"none between Unicode blanks", {"\u2003none\u2003", nullptr}, builtin},
      Case{"NONE in capitals is taken", {"  NONE  ", nullptr}, "NONE"},
      Case{"local", {"localhost:51821", "vite.example:1"}, builtin},
      Case{"loopback", {"127.0.0.1:51821", nullptr}, builtin},
      Case{"empty first decides alone", {"", "vite.example:1"}, builtin},
      Case{"first not UTF-8 counts as unset", {"\xc3(", "vite.example:1"}, "vite.example:1"},
  };
  for (const auto& c : cases) {
    ScopedEnv first("UDP_RELAY_SERVER", c.env.first);
    ScopedEnv second("VITE_UDP_RELAY_SERVER", c.env.second);
    EXPECT_EQ(default_relay_server(), c.expected) << c.name;
  }
}

TEST(DefaultsTest, FreshRecordHoldsKeysAndDefaultsOnly) {
  ScopedEnv url("SIGNALING_SERVER_URL", "https://env.example");
  ScopedEnv relay("UDP_RELAY_SERVER", nullptr);
  ScopedEnv vite_relay("VITE_UDP_RELAY_SERVER", nullptr);
  // VITE_SIGNALING_URL needs no pinning here because the first URL variable is set and decides
  // alone. Comparing whole records also catches a field that new_node_config fills in
  // unexpectedly.
  NodeConfig fresh = new_node_config("secret", {1, 2, 3});
  NodeConfig expected;
  expected.private_key_base64 = "secret";
  expected.public_key = {1, 2, 3};
  expected.signaling_server_url = "https://env.example";
  expected.udp_relay_server = std::string(kBuiltinRelayServer);
  EXPECT_EQ(fresh, expected);
}

TEST(DefaultsTest, MigrationOfStoredAddresses) {
  struct Case {
    const char* name;
    std::string stored_url;
    std::optional<std::string> stored_relay;
    const char* env_url;    // SIGNALING_SERVER_URL
    const char* env_relay;  // UDP_RELAY_SERVER
    std::string url;
    std::optional<std::string> relay;
    // Expected return value: whether the record must be saved. It can be false although the URL
    // changed, since an override from the environment doesn't count.
    bool changed;
  };
  const std::string builtin_url(kBuiltinSignalingUrl), builtin_relay(kBuiltinRelayServer);
  const std::string old_url(kOldSignalingUrl), old_relay(kOldRelayServer);
  const std::string url("https://ok.example"), relay("relay.example:1");
  const std::array cases{
      Case{"nothing to do", url, relay, nullptr, nullptr, url, relay, false},
      Case{"empty URL", "", relay, nullptr, nullptr, builtin_url, relay, true},
      Case{"loopback URL", "http://127.0.0.1:8080", relay, nullptr, nullptr, builtin_url, relay, true},
      Case{"localhost URL", "http://localhost", relay, nullptr, nullptr, builtin_url, relay, true},
      Case{"old built-in URL", old_url, relay, nullptr, nullptr, builtin_url, relay, true},
      Case{"old URL in capitals is kept", "HTTPS://SIGNAL01.VIZARA-VEZ.NET", relay, nullptr, nullptr,
           "HTTPS://SIGNAL01.VIZARA-VEZ.NET", relay, false},
      Case{"old URL with a slash is kept", old_url + "/", relay, nullptr, nullptr, old_url + "/", relay, false},
      Case{"no relay", url, std::nullopt, nullptr, nullptr, url, builtin_relay, true},
      Case{"local relay", url, "localhost:51821", nullptr, nullptr, url, builtin_relay, true},
      Case{"old built-in relay", url, old_relay, nullptr, nullptr, url, builtin_relay, true},
      Case{"relay none is kept", url, "none", nullptr, nullptr, url, "none", false},
      Case{"relay disabled is kept", url, "disabled", nullptr, nullptr, url, "disabled", false},
      Case{"empty relay is kept", url, "", nullptr, nullptr, url, "", false},
      Case{"relay default from the environment", url, std::nullopt, nullptr, " env-relay.example:7 ", url,
           "env-relay.example:7", true},
      Case{"override alone changes nothing to save", url, relay, " http://localhost:1 ", nullptr, "http://localhost:1",
           relay, false},
      Case{"override after a replacement", "", relay, "http://localhost:1", nullptr, "http://localhost:1", relay, true},
      Case{"usable override is also the default", "", relay, "https://env.example", nullptr, "https://env.example",
           relay, true},
      Case{"blank override is not applied", url, relay, " \u3000", nullptr, url, relay, false},
      Case{"environment gives the old relay", url, std::nullopt, nullptr, kOldRelayServer.data(), url, old_relay, true},
  };
  for (const auto& c : cases) {
    ScopedEnv env_url("SIGNALING_SERVER_URL", c.env_url);
    ScopedEnv vite_url("VITE_SIGNALING_URL", nullptr);
    ScopedEnv env_relay("UDP_RELAY_SERVER", c.env_relay);
    ScopedEnv vite_relay("VITE_UDP_RELAY_SERVER", nullptr);
    // The addresses filled in here depend on the environment of the case, so both are overwritten
    // with the stored ones before migrating.
    NodeConfig config = new_node_config("k", {});
    config.signaling_server_url = c.stored_url;
    config.udp_relay_server = c.stored_relay;
    EXPECT_EQ(migrate_server_addresses(config), c.changed) << c.name;
    EXPECT_EQ(config.signaling_server_url, c.url) << c.name;
    EXPECT_EQ(config.udp_relay_server, c.relay) << c.name;
  }
}

// Runs load_config against a private folder and key, with the four address variables unset so that
// the built-in addresses are the defaults unless a test sets its own.
class LoadConfigTest : public testing::ConfigFolderTest {
 protected:
  void SetUp() override {
    ConfigFolderTest::SetUp();
    for (const char* name :
         {"SIGNALING_SERVER_URL", "VITE_SIGNALING_URL", "UDP_RELAY_SERVER", "VITE_UDP_RELAY_SERVER"}) {
      env_.emplace_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
  }
  void TearDown() override {
    env_.clear();
    ConfigFolderTest::TearDown();
  }
  // Reads through load_config_file, because load_config would apply migration and the override and
  // hide what is really on disk. The inner optional must hold a record, or value() throws.
  std::string stored_url() { return load_config_file(config_path())->value().signaling_server_url; }

  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(LoadConfigTest, NoFileGivesANewIdentityWithTheDefaults) {
  auto config = load_config(config_path());
  ASSERT_TRUE(config) << config.error();
  // Base64 turns 32 bytes into 44 characters: ten groups of three bytes give 40, and the last two
  // bytes give 4 with padding.
  ASSERT_EQ(config->private_key_base64.size(), 44u);
  auto secret = decode_base64(config->private_key_base64);
  ASSERT_TRUE(secret);
  ASSERT_EQ(secret->size(), 32u);
  SecretKey key{};
  std::copy(secret->begin(), secret->end(), key.begin());
  EXPECT_EQ(config->public_key, public_key_of(key));
  // Feeding the generated keys back in shows that everything besides them is a plain default.
  EXPECT_EQ(*config, new_node_config(config->private_key_base64, config->public_key));

  auto stored = load_config_file(config_path());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *config);
  // The same identity from now on.
  EXPECT_EQ(load_config(config_path()), config);
}

TEST_F(LoadConfigTest, LocalOverrideReachesTheFileOnlyWithAMigration) {
  // Nests inside the fixture's own guard: at the end of the test this one returns the variable to
  // unset, and TearDown then restores the value from before the test.
  ScopedEnv local("SIGNALING_SERVER_URL", "http://localhost:8080");
  // A fresh record does not get the override, the next load does, and the file keeps the default.
  auto fresh = load_config(config_path());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->signaling_server_url, kBuiltinSignalingUrl);
  std::string sealed = testing::read_file(config_path());
  auto again = load_config(config_path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signaling_server_url, "http://localhost:8080");
  // Identical bytes show that applying the override alone didn't change the file.
  EXPECT_EQ(testing::read_file(config_path()), sealed);

  // With a migration (the relay was cleared) the override is written too.
  NodeConfig record = again.value();
  // The record came back with the localhost URL, which would itself be migrated. A usable URL
  // leaves the cleared relay as the sole reason to save.
  record.signaling_server_url = "https://ok.example";
  record.udp_relay_server.reset();
  ASSERT_TRUE(save_config_file(config_path(), record));
  auto migrated = load_config(config_path());
  ASSERT_TRUE(migrated);
  EXPECT_EQ(migrated->udp_relay_server, kBuiltinRelayServer);
  EXPECT_EQ(stored_url(), "http://localhost:8080");
}

TEST_F(LoadConfigTest, OldAddressesAreReplacedAndWritten) {
  NodeConfig record = new_node_config("k", {1});
  record.signaling_server_url = std::string(kOldSignalingUrl);
  record.udp_relay_server = std::string(kOldRelayServer);
  record.network_name = "kept";
  ASSERT_TRUE(save_config_file(config_path(), record));
  auto loaded = load_config(config_path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->signaling_server_url, kBuiltinSignalingUrl);
  EXPECT_EQ(loaded->udp_relay_server, kBuiltinRelayServer);
  EXPECT_EQ(loaded->network_name, "kept");
  // Reading the file directly proves the migrated record was saved, not merely returned.
  EXPECT_EQ(load_config_file(config_path())->value(), *loaded);
}

TEST_F(LoadConfigTest, UnreadableFileIsAnsweredAndLeftAlone) {
  // Sealed with a different key file, so the content is well formed but can't be opened with this
  // test's key.
  auto foreign = platform::UserDataProtection(dir_ / "other.key").protect(std::vector<std::uint8_t>{'{', '}'});
  ASSERT_TRUE(foreign);
  std::string content(foreign->begin(), foreign->end());
  testing::write_file(config_path(), content);
  auto loaded = load_config(config_path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Failed to receive packet: Failed to decrypt configuration file via DPAPI");
  // The file must survive a failed load: writing a new identity over it would destroy the stored
  // private key.
  EXPECT_EQ(testing::read_file(config_path()), content);
}

TEST_F(LoadConfigTest, FailedSaveStillAnswersTheRecord) {
  // The parent folder doesn't exist, so the new record can't be saved. The caller still gets a
  // usable identity, and load_config doesn't create the folder.
  auto loaded = load_config(dir_ / "missing" / "vizara-vez-config.json");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->signaling_server_url, kBuiltinSignalingUrl);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace vez
