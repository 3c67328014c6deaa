// Carrying out this platform's plan: a try ends at its first failed command, and the real runner
// with a program that always fails records every try.
#include "vez/runtime/adapter_network_configurator.hpp"

#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
}  // namespace vez
