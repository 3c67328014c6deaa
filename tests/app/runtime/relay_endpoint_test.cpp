// The join's relay choice (its setting, the default relay, their log lines) and the rule for the
// relay the server offers.
#include "vez/runtime/relay_endpoint.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "captured_log.hpp"
#include "config_test_support.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/test_support/run_coroutine.hpp"

namespace vez {
namespace {

// Runs choose_relay_endpoint over pairs of a user setting and an environment default, and reads
// the outcome from the routing table and the captured log. A setting can switch the relay off,
// name one, or fail to parse and give way to the default. A second test covers server_relay_rule,
// which decides from the setting alone whether a relay offered by the server may be used.
TEST(ChooseRelayEndpoint, SettingDefaultOrNone) {
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    const char* default_relay;  // UDP_RELAY_SERVER
    std::optional<const char*> relay;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"none_switches_off", "none", "127.0.0.2:51821", std::nullopt, {"UDP relay server is explicitly disabled."}},
      {"none_after_trim_and_lower_case", " NoNe\t", "127.0.0.2:51821", std::nullopt,
       {"UDP relay server is explicitly disabled."}},
      {"disabled_switches_off", "Disabled", "127.0.0.2:51821", std::nullopt,
       {"UDP relay server is explicitly disabled."}},
      {"blank_switches_off", "   ", "127.0.0.2:51821", std::nullopt, {"UDP relay server is explicitly disabled."}},
      {"empty_switches_off", "", "127.0.0.2:51821", std::nullopt, {"UDP relay server is explicitly disabled."}},
      {"custom_address", "127.0.0.3:9000", "127.0.0.2:51821", "127.0.0.3:9000",
       {"Resolved custom UDP relay endpoint: 127.0.0.3:9000"}},
      {"custom_ipv6_address", "[::1]:9000", "127.0.0.2:51821", "[::1]:9000",
       {"Resolved custom UDP relay endpoint: [::1]:9000"}},
      {"custom_with_trailing_blank_falls_back_silently", "127.0.0.3:9000 ", "127.0.0.2:51821", "127.0.0.2:51821",
       {"Resolved default UDP relay endpoint: 127.0.0.2:51821"}},
      {"custom_without_port_falls_back", "127.0.0.3", "127.0.0.2:51821", "127.0.0.2:51821",
       {"Resolved default UDP relay endpoint: 127.0.0.2:51821"}},
      {"no_setting_takes_the_default", std::nullopt, "127.0.0.2:51821", "127.0.0.2:51821",
       {"Resolved default UDP relay endpoint: 127.0.0.2:51821"}},
      {"default_that_does_not_resolve_leaves_no_relay", "127.0.0.3", "127.0.0.4", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ScopedEnv default_relay("UDP_RELAY_SERVER", c.default_relay);
    const testing::CapturedLog log;
    // A new table for each case, so that a relay from an earlier one cannot pass for this result.
    RoutingTable table;
    ASSERT_TRUE(test_support::run_coroutine([&]() -> Task<void> { co_await choose_relay_endpoint(c.setting, table); }));
    if (c.relay) {
      EXPECT_EQ(table.get_relay_endpoint(), parse_socket_address(*c.relay));
    } else {
      EXPECT_FALSE(table.get_relay_endpoint());
    }
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.level, log::Level::Info);
      EXPECT_EQ(line.target, "ostrel_vpn");
      lines.push_back(line.message);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

// What counts is that a setting was given, not that it led to a relay: even an empty text refuses
// the server's offer.
TEST(ServerRelayRule, OnlyWithoutAnySetting) {
  EXPECT_TRUE(server_relay_rule(std::nullopt));
  for (const char* setting : {"127.0.0.3:9000", "none", "disabled", "", " "}) {
    SCOPED_TRACE(setting);
    EXPECT_FALSE(server_relay_rule(std::string(setting)));
  }
}

}  // namespace
}  // namespace vez
