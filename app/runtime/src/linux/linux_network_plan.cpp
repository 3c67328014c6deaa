/*
 * Builds the ip commands that give the tunnel interface its address, bring it up and set its MTU;
 * running them is left to the caller.
 */
#include "vez/runtime/linux_network_plan.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "vez/wintun/tun_interface_name.hpp"

namespace vez {

std::filesystem::path ip_program() {
  for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip"}) {
    std::error_code ec;
    // The error_code overload turns a failed lookup into a non-match instead of an exception, so
    // the next candidate is tried.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate, X_OK) == 0) return candidate;
  }
  return "/sbin/ip";
}

NetworkConfigurationPlan linux_network_plan(const AdapterNetworkSettings& settings, const std::filesystem::path& ip) {
  const std::string program = ip.string();
  const std::string interface_name = wintun::tun_interface_name(settings.adapter_name);
  NetworkConfigurationPlan plan;
  // With replace, an address already on the interface is not an error.
  plan.address = {
      {program, {"address", "replace", fmt::format("{}/24", settings.vpn_ip.to_string()), "dev", interface_name}},
      {program, {"link", "set", "dev", interface_name, "up"}},
  };
  // The packet size needs only the link, not its address: it is set while the address is.
  plan.alongside_address = {
      {program, {"link", "set", "dev", interface_name, "mtu", fmt::format("{}", settings.mtu)}},
  };
  return plan;
}

}  // namespace vez
