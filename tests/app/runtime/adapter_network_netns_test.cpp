// This platform's adapter network configuration on a real TUN adapter, created through the
// adapter manager and our driver library in a network namespace of the test's own: the adapter
// gets its /24 address, its packet size and the up state; a packet size the kernel refuses is
// only logged; without the adapter the address assignment fails five times through the real `ip`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "captured_log.hpp"
#include "temp_folder.hpp"
#include "vez/wintun/tun_interface_name.hpp"
#include "vez/runtime/adapter_network_configurator.hpp"
#include "vez/test_support/network_namespace.hpp"
#include "vez/test_support/run_coroutine.hpp"
#include "vez/wintun/adapter_manager.hpp"

namespace vez {
namespace {

using nlohmann::json;

class AdapterNetworkNetns : public test_support::NetnsTest {
 protected:
  bool needs_tun() const override { return true; }

  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    settings_ = {.adapter_name = "RizoDiruvar-office " + std::to_string(getpid()),
                 .vpn_ip = VpnIp({10, 77, 3, 9}),
                 .mtu = 1280,
                 .listen_port = 51820};
    interface_ = wintun::tun_interface_name(settings_.adapter_name);
  }

  // Configures the adapter from a thread inside the namespace (the commands it starts run there).
  std::expected<void, std::string> configure() {
    auto result = ns().run([&] {
      return test_support::run_coroutine(
          [&] { return configure_adapter_network(settings_, folder_ / "vizara-vez-config.json"); });
    });
    if (!result) return std::unexpected("did not finish");
    return *result;
  }

  // The interface as `ip -j <object> show` describes it.
  json shown(const char* object) const {
    auto shown = ns().ip({"-j", object, "show", "dev", interface_});
    EXPECT_TRUE(shown.ok()) << shown.output;
    auto parsed = json::parse(shown.output, nullptr, false);
    if (!parsed.is_array() || parsed.size() != 1) {
      ADD_FAILURE() << shown.output;
      return json::object();
    }
    return parsed[0];
  }

  // The error log's entries (lines that start with a time stamp), after the stamp.
  std::vector<std::string> error_log_entries() const {
    const std::string text = testing::read_file(folder_ / "error_log");
    std::vector<std::string> entries;
    for (std::size_t begin = 0; begin < text.size();) {
      std::size_t end = text.find('\n', begin);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(begin, end - begin);
      if (line.size() > 22 && line[0] == '[' && line[20] == ']') entries.push_back(line.substr(22));
      begin = end + 1;
    }
    return entries;
  }

  AdapterNetworkSettings settings_;
  std::string interface_;
  testing::TempFolder folder_;
};

TEST_F(AdapterNetworkNetns, GivesTheAdapterItsAddressPacketSizeAndUpState) {
  auto adapter = ns().run([&] { return AdapterManager::create_adapter(settings_.adapter_name, VEZ_WINTUN_DRIVER_PATH); });
  ASSERT_TRUE(adapter.has_value()) << adapter.error().display();
  ASSERT_TRUE((*adapter)->start_session().has_value());
  // Down and without an address until configured.
  EXPECT_EQ(std::ranges::count(shown("link").value("flags", json::array()), "UP"), 0);

  testing::CapturedLog log;
  const auto configured = configure();
  ASSERT_TRUE(configured.has_value()) << configured.error();

  const json link = shown("link");
  EXPECT_EQ(link.value("mtu", 0), 1280);
  EXPECT_EQ(std::ranges::count(link.value("flags", json::array()), "UP"), 1) << link.dump();
  std::vector<std::string> inet;
  for (const auto& info : shown("address").value("addr_info", json::array())) {
    if (info.value("family", "") == "inet")
      inet.push_back(info.value("local", "") + "/" + std::to_string(info.value("prefixlen", 0)));
  }
  EXPECT_EQ(inet, std::vector<std::string>{"10.77.3.9/24"});

  std::vector<std::string> tries;
  int successes = 0;
  for (const auto& line : log.lines()) {
    if (line.message.starts_with("Attempting to configure IP address")) tries.push_back(line.message);
    if (line.message.starts_with("Command successful: /")) ++successes;
  }
  EXPECT_EQ(tries, std::vector<std::string>{"Attempting to configure IP address 10.77.3.9 on adapter " +
                                            settings_.adapter_name + " (Attempt 1/5)"});
  EXPECT_EQ(successes, 3);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "error_log"));
}

TEST_F(AdapterNetworkNetns, APacketSizeTheKernelRefusesIsOnlyLogged) {
  // A TUN interface takes no packet size below 68: the command fails while the link comes up, and
  // the adapter still gets its address and the up state at the first try.
  settings_.mtu = 60;
  auto adapter = ns().run([&] { return AdapterManager::create_adapter(settings_.adapter_name, VEZ_WINTUN_DRIVER_PATH); });
  ASSERT_TRUE(adapter.has_value()) << adapter.error().display();
  ASSERT_TRUE((*adapter)->start_session().has_value());
  const json before = shown("link");

  testing::CapturedLog log;
  const auto configured = configure();
  ASSERT_TRUE(configured.has_value()) << configured.error();

  const json link = shown("link");
  EXPECT_EQ(link.value("mtu", 0), before.value("mtu", -1));
  EXPECT_EQ(std::ranges::count(link.value("flags", json::array()), "UP"), 1) << link.dump();
  bool addressed = false;
  for (const auto& info : shown("address").value("addr_info", json::array())) {
    addressed = addressed || (info.value("local", "") == "10.77.3.9" && info.value("prefixlen", 0) == 24);
  }
  EXPECT_TRUE(addressed);
  int tries = 0;
  for (const auto& line : log.lines()) tries += line.message.starts_with("Attempting to configure IP address");
  EXPECT_EQ(tries, 1);
  const std::vector<std::string> entries = error_log_entries();
  ASSERT_EQ(entries.size(), 1u) << testing::read_file(folder_ / "error_log");
  EXPECT_TRUE(entries[0].starts_with("Command failed: ")) << entries[0];
  EXPECT_NE(entries[0].find("[\"link\", \"set\", \"dev\", \"" + interface_ + "\", \"mtu\", \"60\"]"), std::string::npos)
      << entries[0];
}

TEST_F(AdapterNetworkNetns, WithoutTheAdapterTheAssignmentFailsFiveTimes) {
  testing::CapturedLog log;
  const auto configured = configure();
  EXPECT_EQ(configured, std::unexpected(std::string(kIpAssignmentFailedSentence)));

  const std::vector<std::string> entries = error_log_entries();
  ASSERT_EQ(entries.size(), 6u) << testing::read_file(folder_ / "error_log");
  for (std::size_t i = 0; i < 5; ++i) {
    // The runner's entry for each failed try, its program the absolute path of `ip`.
    EXPECT_TRUE(entries[i].starts_with("Command failed: /usr/sbin/ip: Command failed with status Some(") ||
                entries[i].starts_with("Command failed: /sbin/ip: Command failed with status Some("))
        << entries[i];
  }
  EXPECT_EQ(entries[5], "join_network (set IP address): Failed to configure static IP address 10.77.3.9 on adapter " +
                            settings_.adapter_name + " after 5 attempts.");
  int tries = 0;
  for (const auto& line : log.lines()) tries += line.message.starts_with("Attempting to configure IP address");
  EXPECT_EQ(tries, 5);
}

}  // namespace
}  // namespace vez
