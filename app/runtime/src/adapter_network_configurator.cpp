#include "vez/runtime/adapter_network_configurator.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"
#include "vez/services/error_log.hpp"
#include "vez/services/system_command.hpp"

namespace vez {
namespace {

// Runs the commands at the same time; true when the first succeeded (the others' outcomes only
// go to the log). Each but the first runs on a thread started here (a new thread shares this
// one's network namespace, so its child starts where this thread's would); the first runs on this
// thread meanwhile. A command whose thread cannot be started runs on this thread afterwards.
bool run_together(const std::vector<const SystemCommand*>& commands, const CommandRunner& runner,
                  const std::filesystem::path& config_path) {
  const auto run = [&](const SystemCommand* command) {
    return runner(command->program, command->args, config_path).has_value();
  };
  std::vector<const SystemCommand*> left;
  bool first = true;
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < commands.size(); ++i) {
    try {
      threads.emplace_back([&run, command = commands[i]] { (void)run(command); });
    } catch (const std::system_error&) {
      left.push_back(commands[i]);
    }
  }
  if (!commands.empty()) first = run(commands.front());
  for (std::thread& thread : threads) thread.join();
  for (const SystemCommand* command : left) (void)run(command);
  return first;
}

// One try of the address assignment: its commands in order, ending at the first that fails. The
// commands that run alongside it go with the last command of the first try that gets that far
// (once, even when that command fails), so an assignment that fails at its start runs none of them.
bool try_address(const NetworkConfigurationPlan& plan, bool& alongside_started, const CommandRunner& runner,
                 const std::filesystem::path& config_path) {
  for (std::size_t i = 0; i + 1 < plan.address.size(); ++i) {
    if (!runner(plan.address[i].program, plan.address[i].args, config_path)) return false;
  }
  std::vector<const SystemCommand*> commands;
  if (!plan.address.empty()) commands.push_back(&plan.address.back());
  if (!alongside_started) {
    for (const SystemCommand& command : plan.alongside_address) commands.push_back(&command);
    alongside_started = true;
  }
  const bool last = run_together(commands, runner, config_path);
  return plan.address.empty() || last;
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
  bool alongside_started = false;
  for (int attempt = 1; attempt <= ip_assignment_attempts && !assigned; ++attempt) {
    log::info(log::kClientTarget, "Attempting to configure IP address {} on adapter {} (Attempt {}/5)", address,
              settings.adapter_name, attempt);
    assigned = try_address(plan, alongside_started, runner, config_path);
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
