// This platform's adapter network configuration: the `ip` plan.
#include "vez/runtime/adapter_network_configurator.hpp"
#include "vez/runtime/linux_network_plan.hpp"

namespace vez {

Task<std::expected<void, std::string>> configure_adapter_network(AdapterNetworkSettings settings,
                                                                 std::filesystem::path config_path) {
  // The plan is built before the call below because settings is moved into it. The outcome of
  // applying the plan is handed back unchanged, error text included.
  NetworkConfigurationPlan plan = linux_network_plan(settings);
  co_return co_await apply_network_plan(std::move(plan), std::move(settings), std::move(config_path),
                                        system_command_runner(), timer_pause());
}

}  // namespace vez
