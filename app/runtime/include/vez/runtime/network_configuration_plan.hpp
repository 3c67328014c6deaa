#pragma once
// What a join does to make the system carry the VPN's traffic once the adapter runs, as a plan of
// system commands (program and argument vector, never a command string): commands that prepare
// (their failures are ignored), the address assignment (retried; the only step that can stop the
// join), commands that need only the adapter and run alongside the assignment (failures ignored),
// and commands that follow it (failures ignored; run only once the address is set).
#include <cstdint>
#include <string>
#include <vector>

#include "vez/domain/vpn_ip.hpp"

namespace vez {

struct SystemCommand {
  std::string program;
  std::vector<std::string> args;

  friend bool operator==(const SystemCommand&, const SystemCommand&) = default;
};

struct NetworkConfigurationPlan {
  std::vector<SystemCommand> before_address;
  // One attempt runs these in order and stops at the first failure; it succeeds when all do.
  std::vector<SystemCommand> address;
  // Commands that need only the adapter (failures ignored): run once, at the same time as the last
  // command of `address` in the first attempt that reaches it, and waited for with it.
  std::vector<SystemCommand> alongside_address;
  std::vector<SystemCommand> after_address;
};

// What the plan is made from, all fixed by the join's earlier steps.
struct AdapterNetworkSettings {
  std::string adapter_name;  // "RizoDiruvar-" followed by the network name as the user typed it
  VpnIp vpn_ip;              // strictly parsed; commands carry its canonical text, with a /24 mask
  std::uint16_t mtu = 0;     // the packet size, used without a range check
  std::uint16_t listen_port = 0;
};

}  // namespace vez
