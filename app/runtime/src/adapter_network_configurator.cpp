#include "vez/runtime/adapter_network_configurator.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"
#include "vez/services/error_log.hpp"
#include "vez/services/system_command.hpp"

namespace vez {
namespace {

// Runs every command in order; false at the first that fails (the rest are not run).
bool run_all(const std::vector<SystemCommand>& commands, const CommandRunner& runner,
             const std::filesystem::path& config_path) {
  for (const SystemCommand& command : commands) {
    if (!runner(command.program, command.args, config_path)) return false;
  }
  return true;
}

// The texts below name the number of tries.
static_assert(ip_assignment_attempts == 5);

}  // namespace

CommandRunner system_command_runner() {
  return [](std::string_view program, const std::vector<std::string>& args, const std::filesystem::path& path) {
    return run_system_command(program, args, path);
  };
}

Pause timer_pause() {
  return [](std::chrono::milliseconds duration) -> Task<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  };
}

Task<std::expected<void, std::string>> apply_network_plan(NetworkConfigurationPlan plan,
                                                          AdapterNetworkSettings settings,
                                                          std::filesystem::path config_path, CommandRunner runner,
                                                          Pause pause) {
  for (const SystemCommand& command : plan.before_address) (void)runner(command.program, command.args, config_path);

  const std::string address = settings.vpn_ip.to_string();
  bool assigned = false;
  for (int attempt = 1; attempt <= ip_assignment_attempts && !assigned; ++attempt) {
    log::info(log::kClientTarget, "Attempting to configure IP address {} on adapter {} (Attempt {}/5)", address,
              settings.adapter_name, attempt);
    assigned = run_all(plan.address, runner, config_path);
    if (!assigned) co_await pause(ip_assignment_pause);
  }
  if (!assigned) {
    append_error_log(config_path, "join_network (set IP address)",
                     fmt::format("Failed to configure static IP address {} on adapter {} after 5 attempts.", address,
                                 settings.adapter_name));
    co_return std::unexpected(std::string(kIpAssignmentFailedSentence));
  }

  for (const SystemCommand& command : plan.after_address) (void)runner(command.program, command.args, config_path);
  co_return std::expected<void, std::string>{};
}

}  // namespace vez
