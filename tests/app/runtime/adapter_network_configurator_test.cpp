// Carrying out a configuration plan against a scripted command runner: the order of the Windows
// plan's commands, the five tries of the address assignment with their pauses, the log lines, the
// error-log entry and the user sentence; and the pauses as awaited timers.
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

#include "network_plan_run.hpp"
#include "vez/runtime/windows_network_plan.hpp"

namespace vez {
namespace {

using namespace std::chrono_literals;
using testing::attempt_line;
using testing::kSettings;
using testing::PlanRun;
using testing::run_plan;

// The Windows plan's commands as run_plan names them.
const std::string kDeleteUdp = "netsh advfirewall name=VIZARA-VEZ-Allow-UDP";
// One label stands for all three rule additions of the plan, so a case that fails it fails each of
// them.
const std::string kAddUdp = "netsh advfirewall profile=any";
const std::string kDeletePing = "netsh advfirewall name=VIZARA-VEZ-Allow-Ping";
const std::string kAddress = "netsh interface 255.255.255.0";
const std::string kProfile = "powershell -NoProfile Set-NetConnectionProfile -InterfaceAlias 'RizoDiruvar-office' "
                             "-NetworkCategory Private";
const std::string kMtu = "netsh interface store=active";

// Builds the expected command list: five firewall commands, one address command per try, then
// three follow-ups if the address was set. For example, (3, true) gives 5 + 3 + 3 = 11 commands
// and (5, false) gives 10.
std::vector<std::string> windows_commands(int address_tries, bool after) {
  std::vector<std::string> commands{kDeleteUdp, kAddUdp, kDeletePing, kAddUdp, kAddUdp};
  for (int i = 0; i < address_tries; ++i) commands.push_back(kAddress);
  if (after) {
    commands.push_back(kProfile);
    // Stands for the long Remove-NetFirewallRule command, which the test shortens to the same word
    // before comparing.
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
    // How many times the listed commands fail before they succeed, with -1 for failing every time;
    // 2 failures of the address command therefore mean success at the third try.
    int failures;
    bool succeeds;
    int tries;
    std::vector<std::string> error_log;
  };
  // Four failures are the most the address assignment survives, as the fifth try is the last.
  // Failures of firewall, profile or packet size commands leave the result, the number of tries
  // and the error log as they are in the first case.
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
      // The streamed error is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(run.result.has_value()) << run.result.error();
    } else {
      EXPECT_EQ(run.result, std::unexpected(std::string("Failed to configure the virtual network interface IP address. "
                                                        "Please ensure you are running as Administrator and try again.")));
    }
    std::vector<std::string> commands = run.commands;
    for (auto& command : commands) {
      // Only the start of this command is checked; the rest of its text is dropped here.
      if (command.starts_with("powershell -NoProfile Remove-NetFirewallRule")) command = "rule";
    }
    // Comparing whole lists also proves that nothing runs after a fifth failed address try,
    // because the follow-ups are left out when the case does not succeed.
    EXPECT_EQ(commands, windows_commands(c.tries, c.succeeds));
    std::vector<std::string> lines;
    for (int n = 1; n <= c.tries; ++n) lines.push_back(attempt_line(n));
    EXPECT_EQ(run.lines, lines);
    // A pause after every failed try, the fifth included.
    const int failed_tries = c.succeeds ? c.tries - 1 : c.tries;
    // The third_try case expects two pauses of 500 ms, the never case five.
    EXPECT_EQ(run.pauses, std::vector<std::chrono::milliseconds>(static_cast<std::size_t>(failed_tries), 500ms));
    EXPECT_EQ(run.error_log, c.error_log);
  }
}

TEST(ApplyNetworkPlanTest, PausesAreAwaitedTimers) {
  // With the real pause, five failed tries wait at least 2.5 s, and the one thread that runs the
  // coroutine runs other work meanwhile.
  testing::TempFolder folder;
  NetworkConfigurationPlan plan;
  // A plan with a single address command and nothing else, so the time measured below comes from
  // the tries and their pauses.
  plan.address = {{"/bin/false", {}}};
  // Fails at once without starting a process, so the program named in the plan is not run.
  const CommandRunner runner = [](std::string_view, const std::vector<std::string>&, const std::filesystem::path&) {
    return std::expected<void, std::string>(std::unexpected("no"));
  };
  std::atomic<bool> done = false;
  std::atomic<int> ticks = 0;
  // The coroutine reaches done and ticks through this lambda's captures, so the lambda object has
  // to outlive it; calling a temporary lambda would leave them dangling.
  const auto ticker = [&]() -> Task<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!done) {
      ++ticks;
      timer.expires_after(50ms);
      // With as_tuple a failed wait comes back as a value instead of being thrown.
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  };
  const auto started = std::chrono::steady_clock::now();
  auto finished = test_support::run_coroutine(
      [&]() -> Task<bool> {
        // The ticker shares the executor with the plan and is not awaited, so it advances only
        // while the plan's coroutine is suspended.
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, ticker(), boost::asio::detached);
        auto result = co_await apply_network_plan(plan, kSettings, folder / "vizara-vez-config.json", runner,
                                                  timer_pause());
        // Ends the ticker's loop at its next wake-up; without it the ticker would rearm its timer
        // forever.
        done = true;
        co_return result.has_value();
      },
      1);
  ASSERT_TRUE(finished);
  EXPECT_FALSE(*finished);
  // Five failed tries with 500 ms after each make 2500 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);
  // At 50 ms a tick, up to about 50 ticks fit into the pauses; asking for 5 leaves room for a slow
  // machine.
  EXPECT_GE(ticks.load(), 5);
}

}  // namespace
}  // namespace vez
