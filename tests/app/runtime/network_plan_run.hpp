#pragma once
// Carrying out a configuration plan with a scripted command runner and pauses that only count:
// what ran, in which order, the pauses, the configurator's log lines and the error log's entries.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "captured_log.hpp"
#include "temp_folder.hpp"
#include "vez/runtime/adapter_network_configurator.hpp"
#include "vez/test_support/run_coroutine.hpp"

namespace vez::testing {

inline const AdapterNetworkSettings kSettings{.adapter_name = "RizoDiruvar-office",
                                              .vpn_ip = VpnIp({10, 7, 0, 5}),
                                              .mtu = 1100,
                                              .listen_port = 51820};

inline std::string attempt_line(int n) {
  return "Attempting to configure IP address 10.7.0.5 on adapter RizoDiruvar-office (Attempt " + std::to_string(n) +
         "/5)";
}

// The lines of the error log after their time stamps.
inline std::vector<std::string> error_log_entries(const std::filesystem::path& folder) {
  std::vector<std::string> entries;
  const std::string text = read_file(folder / "error_log");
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
  std::vector<std::string> commands;  // program, first and last argument of each command run, in order
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> lines;  // the configurator's own log lines
  std::vector<std::string> error_log;
};

// Runs the plan with a runner that fails the commands whose first argument is in `fail` for
// their first `failures` runs (every run when `failures` is negative).
inline PlanRun run_plan(const NetworkConfigurationPlan& plan, std::set<std::string> fail, int failures) {
  TempFolder folder;
  CapturedLog log;
  PlanRun run;
  int failed = 0;
  std::mutex lock;  // the configurator may run two commands at once
  CommandRunner runner = [&](std::string_view program, const std::vector<std::string>& args,
                             const std::filesystem::path& error_log_path) -> std::expected<void, std::string> {
    EXPECT_EQ(error_log_path, folder / "vizara-vez-config.json");
    const std::string name = std::string(program) + " " + (args.empty() ? "" : args.front() + " " + args.back());
    std::lock_guard guard(lock);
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

}  // namespace vez::testing
