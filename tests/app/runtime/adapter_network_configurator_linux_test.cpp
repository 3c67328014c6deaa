// Carrying out this platform's plan: a try ends at its first failed command, the packet size is
// set once, at the same time as the link comes up, and the real runner with a program that always
// fails records every try.
#include "vez/runtime/adapter_network_configurator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "network_plan_run.hpp"
#include "vez/runtime/linux_network_plan.hpp"

namespace vez {
namespace {

using namespace std::chrono_literals;
using testing::error_log_entries;
using testing::kSettings;
using testing::PlanRun;
using testing::run_plan;

// The commands run, each try's as a set (the link and its packet size are set at the same time).
std::vector<std::multiset<std::string>> by_try(const std::vector<std::string>& commands,
                                               const std::vector<std::size_t>& sizes) {
  std::vector<std::multiset<std::string>> tries;
  std::size_t at = 0;
  for (const std::size_t size : sizes) {
    if (at + size > commands.size()) break;
    tries.emplace_back(commands.begin() + static_cast<std::ptrdiff_t>(at),
                       commands.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  if (at != commands.size()) tries.emplace_back(commands.begin() + static_cast<std::ptrdiff_t>(at), commands.end());
  return tries;
}

TEST(ApplyNetworkPlanTest, ATryEndsAtItsFirstFailedCommandAndThePacketSizeGoesWithTheLink) {
  const auto plan = linux_network_plan(kSettings, "/usr/sbin/ip");
  const std::string name = plan.address[0].args.back();  // the interface
  const std::string address = "/usr/sbin/ip address " + name;
  const std::string up = "/usr/sbin/ip link up";
  const std::string mtu = "/usr/sbin/ip link 1100";
  using Set = std::multiset<std::string>;
  struct Case {
    const char* name;
    std::set<std::string> fail;
    int failures;
    bool succeeds;
    std::vector<Set> tries;  // the first command of a try on its own, then the rest together
  };
  const std::vector<Case> cases{
      {"all_at_once", {}, 0, true, {{address}, {up, mtu}}},
      {"address_fails_once", {address}, 1, true, {{address}, {address}, {up, mtu}}},
      // An assignment that never sets the address touches nothing else.
      {"address_never", {address}, -1, false, {{address}, {address}, {address}, {address}, {address}}},
      // The packet size is set once, with the first try that reaches the link.
      {"never_up",
       {up},
       -1,
       false,
       {{address}, {up, mtu}, {address}, {up}, {address}, {up}, {address}, {up}, {address}, {up}}},
      // A packet size that cannot be set is only logged, as before.
      {"packet_size_fails", {mtu}, -1, true, {{address}, {up, mtu}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanRun run = run_plan(plan, c.fail, c.failures);
    EXPECT_EQ(run.result.has_value(), c.succeeds);
    std::vector<std::size_t> sizes;
    for (const Set& set : c.tries) sizes.push_back(set.size());
    EXPECT_EQ(by_try(run.commands, sizes), c.tries);
    const std::size_t tries = static_cast<std::size_t>(std::ranges::count(run.commands, address));
    EXPECT_EQ(run.lines.size(), tries);
    EXPECT_EQ(run.pauses.size(), c.succeeds ? tries - 1 : tries);
    EXPECT_EQ(run.error_log.size(), c.succeeds ? 0u : 1u);
  }
}

TEST(ApplyNetworkPlanTest, TheLinkAndItsPacketSizeRunAtTheSameTime) {
  // Each of the two waits until the other has started; run one after the other, neither would
  // see the other within the bound.
  const auto plan = linux_network_plan(kSettings, "/usr/sbin/ip");
  std::mutex lock;
  std::condition_variable changed;
  int running = 0;
  std::vector<bool> met;
  const CommandRunner runner = [&](std::string_view, const std::vector<std::string>& args,
                                   const std::filesystem::path&) -> std::expected<void, std::string> {
    if (args.front() != "link") return {};
    std::unique_lock guard(lock);
    ++running;
    changed.notify_all();
    met.push_back(changed.wait_for(guard, 5s, [&] { return running == 2; }));
    return {};
  };
  testing::TempFolder folder;
  auto result = test_support::run_coroutine([&]() {
    return apply_network_plan(plan, kSettings, folder / "vizara-vez-config.json", runner,
                              [](std::chrono::milliseconds) -> Task<void> { co_return; });
  });
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(met, (std::vector<bool>{true, true}));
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

}  // namespace
}  // namespace vez
