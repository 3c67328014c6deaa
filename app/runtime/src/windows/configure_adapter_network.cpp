// This platform's adapter network configuration: the netsh and PowerShell plan, each program
// started from the system's own folders by the system command runner.
#include "vez/runtime/adapter_network_configurator.hpp"
#include "vez/runtime/windows_network_plan.hpp"

namespace vez {

Task<std::expected<void, std::string>> configure_adapter_network(AdapterNetworkSettings settings,
                                                                 std::filesystem::path config_path) {
  NetworkConfigurationPlan plan = windows_network_plan(settings);
  co_return co_await apply_network_plan(std::move(plan), std::move(settings), std::move(config_path),
                                        system_command_runner(), timer_pause());
}

}  // namespace vez
