// The adapter's network configuration on Windows with the system command runner, under Wine.
// Wine's netsh.exe and powershell.exe are stubs that take any arguments, change nothing and exit
// with 0: here the plan's nine programs are found in the system's folders and started in order,
// each run logged, and a try that fails for real (cmd.exe exiting with 1) is retried five times
// with its pauses and recorded. What the commands do to an adapter is not shown here.
#include "vez/runtime/adapter_network_configurator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../network_plan_run.hpp"
#include "vez/services/system_command.hpp"
#include "vez/runtime/windows_network_plan.hpp"

namespace vez {
namespace {

using namespace std::chrono_literals;
using testing::error_log_entries;
using testing::kSettings;

// The configurator's and the runner's log lines, and the error log, of one real run.
struct RealRun {
  std::expected<void, std::string> result;
  std::vector<std::string> attempts;   // "Attempting to configure ..." lines
  std::vector<std::string> succeeded;  // "Command successful: ..." lines
  std::vector<std::string> failed;     // the runner's Error lines
  std::vector<std::string> error_log;
};

template <typename Configure>
RealRun run_for_real(Configure configure) {
  testing::TempFolder folder;
  testing::CapturedLog log;
  RealRun run;
  auto result = test_support::run_coroutine([&]() { return configure(folder / "vizara-vez-config.json"); });
  run.result = result.value_or(std::unexpected("did not finish"));
  for (const auto& line : log.lines()) {
    if (line.message.starts_with("Attempting to configure IP address")) run.attempts.push_back(line.message);
    if (line.message.starts_with("Command successful: ")) run.succeeded.push_back(line.message);
    if (line.level == log::Level::Error) run.failed.push_back(line.message);
  }
  run.error_log = error_log_entries(folder.path());
  return run;
}

TEST(ConfigureAdapterNetworkWindows, ThePlanRunsThroughTheSystemsOwnPrograms) {
  const RealRun run = run_for_real([](std::filesystem::path config_path) {
    return configure_adapter_network(kSettings, std::move(config_path));
  });
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(run.attempts, std::vector<std::string>{testing::attempt_line(1)});
  EXPECT_TRUE(run.failed.empty()) << run.failed.front();
  EXPECT_TRUE(run.error_log.empty());

  // Every command of the plan, in its order, started by its bare name from the system's folders.
  const NetworkConfigurationPlan plan = windows_network_plan(kSettings);
  std::vector<std::string> expected;
  for (const auto* part : {&plan.before_address, &plan.address, &plan.after_address}) {
    for (const SystemCommand& command : *part) {
      expected.push_back("Command successful: " + command.program + " " + format_argument_list(command.args));
    }
  }
  ASSERT_EQ(expected.size(), 9u);
  EXPECT_EQ(run.succeeded, expected);
}

TEST(ConfigureAdapterNetworkWindows, AnAddressThatIsNeverSetIsTriedFiveTimesAndRecorded) {
  // The Windows plan's preparing and following commands around an address step that cmd.exe fails.
  NetworkConfigurationPlan plan = windows_network_plan(kSettings);
  plan.address = {{"cmd.exe", {"/c", "exit", "1"}}};
  const auto started = std::chrono::steady_clock::now();
  const RealRun run = run_for_real([&](std::filesystem::path config_path) {
    return apply_network_plan(plan, kSettings, std::move(config_path), system_command_runner(), timer_pause());
  });
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5 * ip_assignment_pause);

  EXPECT_EQ(run.result, std::unexpected(std::string(kIpAssignmentFailedSentence)));
  ASSERT_EQ(run.attempts.size(), 5u);
  EXPECT_EQ(run.attempts[4], testing::attempt_line(5));
  EXPECT_EQ(run.succeeded.size(), 5u) << "the five preparing commands; none of those that follow";
  ASSERT_EQ(run.failed.size(), 5u);
  for (const auto& line : run.failed) {
    EXPECT_TRUE(line.starts_with("Command failed with status Some(1): cmd.exe [\"/c\", \"exit\", \"1\"]")) << line;
  }
  ASSERT_EQ(run.error_log.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(run.error_log[i].starts_with("Command failed: cmd.exe: ")) << run.error_log[i];
  EXPECT_EQ(run.error_log[5],
            "join_network (set IP address): Failed to configure static IP address 10.7.0.5 on adapter "
            "RizoDiruvar-office after 5 attempts.");
}

}  // namespace
}  // namespace vez
