// Carrying out a configuration plan against a scripted command runner: the order of the commands,
// the five tries of the address assignment with their pauses, the log lines, the error-log entry
// and the user sentence; and against the real runner with a program that always fails.
#include "vez/runtime/adapter_network_configurator.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "captured_log.hpp"
#include "temp_folder.hpp"
#include "vez/runtime/linux_network_plan.hpp"
#include "vez/runtime/windows_network_plan.hpp"
#include "vez/test_support/run_coroutine.hpp"

namespace vez {
namespace {

using namespace std::chrono_literals;

const AdapterNetworkSettings kSettings{.adapter_name = "RizoDiruvar-office",
                                       .vpn_ip = VpnIp({10, 7, 0, 5}),
                                       .mtu = 1100,
                                       .listen_port = 51820};

std::string attempt_line(int n) {
  return "Attempting to configure IP address 10.7.0.5 on adapter RizoDiruvar-office (Attempt " + std::to_string(n) +
         "/5)";
}

// The lines of the error log after their time stamps.
std::vector<std::string> error_log_entries(const std::filesystem::path& folder) {
  std::vector<std::string> entries;
  const std::string text = testing::read_file(folder / "error_log");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.starts_with('[')) {
      entries.push_back(line.substr(line.find("] ") + 2));
    }
    start = end + 1;
  }
  return entries;
}

struct PlanRun {
  std::expected<void, std::string> result;
  std::vector<std::string> commands;  // the first argument of each command run, in order
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> lines;  // the configurator's own log lines
  std::vector<std::string> error_log;
};

// Runs the plan with a runner that fails the commands whose first argument is in `fail` for
// their first `failures` runs (every run when `failures` is negative).
PlanRun run_plan(const NetworkConfigurationPlan& plan, std::set<std::string> fail, int failures) {
  testing::TempFolder folder;
  testing::CapturedLog log;
  PlanRun run;
  int failed = 0;
  CommandRunner runner = [&](std::string_view program, const std::vector<std::string>& args,
                             const std::filesystem::path& error_log_path) -> std::expected<void, std::string> {
    EXPECT_EQ(error_log_path, folder / "vizara-vez-config.json");
    const std::string name = std::string(program) + " " + (args.empty() ? "" : args.front() + " " + args.back());
    run.commands.push_back(name);
    if (fail.contains(name) && (failures < 0 || failed < failures)) {
      ++failed;
      return std::unexpected("scripted failure");
    }
    return {};
  };
  Pause pause = [&](std::chrono::milliseconds duration) -> Task<void> {
    run.pauses.push_back(duration);
    co_return;
  };
  auto result = test_support::run_coroutine([&]() {
    return apply_network_plan(plan, kSettings, folder / "vizara-vez-config.json", runner, pause);
  });
  run.result = result.value_or(std::unexpected("did not finish"));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.target, "ostrel_vpn");
    EXPECT_EQ(line.level, log::Level::Info);
    run.lines.push_back(line.message);
  }
  run.error_log = error_log_entries(folder.path());
  return run;
}

// The Windows plan's commands as run_plan names them.
const std::string kDeleteUdp = "netsh advfirewall name=VIZARA-VEZ-Allow-UDP";
const std::string kAddUdp = "netsh advfirewall profile=any";
const std::string kDeletePing = "netsh advfirewall name=VIZARA-VEZ-Allow-Ping";
const std::string kAddress = "netsh interface 255.255.255.0";
const std::string kProfile = "powershell -Command Set-NetConnectionProfile -InterfaceAlias 'RizoDiruvar-office' "
                             "-NetworkCategory Private";
const std::string kMtu = "netsh interface store=active";

std::vector<std::string> windows_commands(int address_tries, bool after) {
  std::vector<std::string> commands{kDeleteUdp, kAddUdp, kDeletePing, kAddUdp, kAddUdp};
  for (int i = 0; i < address_tries; ++i) commands.push_back(kAddress);
  if (after) {
    commands.push_back(kProfile);
    commands.push_back("rule");
    commands.push_back(kMtu);
  }
  return commands;
}

TEST(ApplyNetworkPlanTest, AddressTriesPausesAndWhatFollows) {
  const std::string failed_entry =
      "join_network (set IP address): Failed to configure static IP address 10.7.0.5 on adapter RizoDiruvar-office "
      "after 5 attempts.";
  struct Case {
    const char* name;
    std::set<std::string> fail;
    int failures;
    bool succeeds;
    int tries;
    std::vector<std::string> error_log;
  };
  const std::vector<Case> cases{
      {"first_try", {}, 0, true, 1, {}},
      {"third_try", {kAddress}, 2, true, 3, {}},
      {"fifth_try", {kAddress}, 4, true, 5, {}},
      {"never", {kAddress}, -1, false, 5, {failed_entry}},
      {"failed_deletes_and_adds_change_nothing", {kDeleteUdp, kDeletePing, kAddUdp}, -1, true, 1, {}},
      {"failed_follow_ups_change_nothing", {kProfile, kMtu}, -1, true, 1, {}},
  };
  const auto plan = windows_network_plan(kSettings);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanRun run = run_plan(plan, c.fail, c.failures);
    if (c.succeeds) {
      EXPECT_TRUE(run.result.has_value()) << run.result.error();
    } else {
      EXPECT_EQ(run.result, std::unexpected(std::string("Failed to configure the virtual network interface IP address. "
                                                        "Please ensure you are running as Administrator and try again.")));
    }
    std::vector<std::string> commands = run.commands;
    for (auto& command : commands) {
      if (command.starts_with("powershell -Command Remove-NetFirewallRule")) command = "rule";
    }
    EXPECT_EQ(commands, windows_commands(c.tries, c.succeeds));
    std::vector<std::string> lines;
    for (int n = 1; n <= c.tries; ++n) lines.push_back(attempt_line(n));
    EXPECT_EQ(run.lines, lines);
    // A pause after every failed try, the fifth included.
    const int failed_tries = c.succeeds ? c.tries - 1 : c.tries;
    EXPECT_EQ(run.pauses, std::vector<std::chrono::milliseconds>(static_cast<std::size_t>(failed_tries), 500ms));
    EXPECT_EQ(run.error_log, c.error_log);
  }
}

TEST(ApplyNetworkPlanTest, ATryEndsAtItsFirstFailedCommand) {
  const auto plan = linux_network_plan(kSettings, "/usr/sbin/ip");
  const std::string name = plan.address[0].args.back();  // the interface
  const std::string address = "/usr/sbin/ip address " + name;
  const std::string up = "/usr/sbin/ip link up";
  const std::string mtu = "/usr/sbin/ip link 1100";

  const PlanRun address_fails = run_plan(plan, {address}, 1);
  EXPECT_TRUE(address_fails.result.has_value());
  EXPECT_EQ(address_fails.commands, (std::vector<std::string>{address, address, up, mtu}));
  EXPECT_EQ(address_fails.pauses, std::vector<std::chrono::milliseconds>{500ms});

  const PlanRun never_up = run_plan(plan, {up}, -1);
  EXPECT_FALSE(never_up.result.has_value());
  EXPECT_EQ(never_up.commands, (std::vector<std::string>{address, up, address, up, address, up, address, up, address, up}));
  EXPECT_EQ(never_up.lines.size(), 5u);
  EXPECT_EQ(never_up.pauses.size(), 5u);
  EXPECT_EQ(never_up.error_log.size(), 1u);
}

TEST(ApplyNetworkPlanTest, RealRunnerRecordsEveryFailedTry) {
  testing::TempFolder folder;
  testing::CapturedLog log;
  const auto plan = linux_network_plan(kSettings, "/bin/false");
  std::vector<std::chrono::milliseconds> pauses;
  Pause pause = [&](std::chrono::milliseconds duration) -> Task<void> {
    pauses.push_back(duration);
    co_return;
  };
  auto result = test_support::run_coroutine([&]() {
    return apply_network_plan(plan, kSettings, folder / "vizara-vez-config.json", system_command_runner(), pause);
  });
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(pauses.size(), 5u);

  const auto entries = error_log_entries(folder.path());
  ASSERT_EQ(entries.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(entries[i].starts_with("Command failed: /bin/false: ")) << entries[i];
  EXPECT_EQ(entries[5],
            "join_network (set IP address): Failed to configure static IP address 10.7.0.5 on adapter "
            "RizoDiruvar-office after 5 attempts.");

  int tries = 0;
  int failures = 0;
  for (const auto& line : log.lines()) {
    if (line.message.starts_with("Attempting to configure IP address 10.7.0.5")) ++tries;
    if (line.level == log::Level::Error && line.message.starts_with("Command failed with status Some(1): /bin/false"))
      ++failures;
  }
  EXPECT_EQ(tries, 5);
  EXPECT_EQ(failures, 5);
}

TEST(ApplyNetworkPlanTest, PausesAreAwaitedTimers) {
  // With the real pause, five failed tries wait at least 2.5 s, and the one thread that runs the
  // coroutine runs other work meanwhile.
  testing::TempFolder folder;
  NetworkConfigurationPlan plan;
  plan.address = {{"/bin/false", {}}};
  const CommandRunner runner = [](std::string_view, const std::vector<std::string>&, const std::filesystem::path&) {
    return std::expected<void, std::string>(std::unexpected("no"));
  };
  std::atomic<bool> done = false;
  std::atomic<int> ticks = 0;
  const auto ticker = [&]() -> Task<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!done) {
      ++ticks;
      timer.expires_after(50ms);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  };
  const auto started = std::chrono::steady_clock::now();
  auto finished = test_support::run_coroutine(
      [&]() -> Task<bool> {
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, ticker(), boost::asio::detached);
        auto result = co_await apply_network_plan(plan, kSettings, folder / "vizara-vez-config.json", runner,
                                                  timer_pause());
        done = true;
        co_return result.has_value();
      },
      1);
  ASSERT_TRUE(finished);
  EXPECT_FALSE(*finished);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_GE(ticks.load(), 5);
}

}  // namespace
}  // namespace vez
