#pragma once
// Carrying out a network configuration plan for the join: the prepare commands once each, the
// address assignment up to five times (the commands that run alongside it together with its last
// command, once), then the commands that follow it.
//
// Before every try of the address assignment: Info "Attempting to configure IP address <vpn
// address> on adapter <adapter name> (Attempt n/5)". A failed try is followed by an awaited
// 500 ms pause, the fifth one included. After five failed tries the error log receives
// "join_network (set IP address)": "Failed to configure static IP address <vpn address> on
// adapter <adapter name> after 5 attempts.", none of the following commands runs, and the result
// is the sentence the join answers. The runner logs each command's outcome itself and writes
// each failure to the error log; a failure outside the address assignment changes nothing else.
//
// The commands run one at a time, in order, except that the alongside commands run at the same
// time as the address assignment's last command: each on a thread of its own that the calling
// thread starts and joins (so each child starts in the calling thread's network namespace), the
// runner's log lines in whatever order they end. The alongside commands run once, the first time
// a try reaches that last command, whatever its outcome; an assignment that fails before it runs
// none of them. Only the pauses are awaited; the commands block the calling thread while they
// run, and the runner may be called from several threads at once.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vez/async/task.hpp"
#include "vez/runtime/network_configuration_plan.hpp"

namespace vez {

inline constexpr int ip_assignment_attempts = 5;
inline constexpr std::chrono::milliseconds ip_assignment_pause{500};

inline constexpr std::string_view kIpAssignmentFailedSentence =
    "Failed to configure the virtual network interface IP address. Please ensure you are running as "
    "Administrator and try again.";

// Runs one system command to its end (run_system_command's contract): success, or the failure
// text after logging it and writing it to the error log beside `error_log_path`.
using CommandRunner = std::function<std::expected<void, std::string>(
    std::string_view program, const std::vector<std::string>& args, const std::filesystem::path& error_log_path)>;

// Waits for the given time; awaited.
using Pause = std::function<Task<void>(std::chrono::milliseconds)>;

// The system command runner.
CommandRunner system_command_runner();
// A steady timer on the awaiting coroutine's executor.
Pause timer_pause();

// The error is the user sentence kIpAssignmentFailedSentence.
Task<std::expected<void, std::string>> apply_network_plan(NetworkConfigurationPlan plan,
                                                          AdapterNetworkSettings settings,
                                                          std::filesystem::path config_path, CommandRunner runner,
                                                          Pause pause);

// This platform's plan for the settings, carried out with the system command runner and real
// pauses. `config_path` is the configuration file, beside which the error log lies.
Task<std::expected<void, std::string>> configure_adapter_network(AdapterNetworkSettings settings,
                                                                 std::filesystem::path config_path);

}  // namespace vez
