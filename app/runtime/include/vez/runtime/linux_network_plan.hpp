#pragma once
// This platform's form of the plan: `ip` (iproute2) on the adapter's kernel interface.
//
//   address (retried):  ip address replace <vpn address>/24 dev <interface>
//                       ip link set dev <interface> up
//   alongside:          ip link set dev <interface> mtu <packet size>
//
// The packet size needs only the interface, so it is set while the link comes up, once the
// address is in place (an assignment that cannot even set the address touches nothing else). A
// TUN interface refuses a packet size below 68 (the least IPv4 needs), so setting it can never
// take the address away again.
//
// The interface is the kernel name that the driver gave the adapter (tun_interface_name of the
// adapter name), never the user's text itself. Bringing the link up belongs to the retried step:
// an adapter left down carries nothing, so a join must not report success without it.
//
// The Windows plan's firewall rules (UDP port, ICMP echo, all traffic on the adapter) and its
// network-profile command have no counterpart here: no firewall of the client's own is assumed on
// this platform, and the kernel keeps no network categories.
#include <filesystem>

#include "vez/runtime/network_configuration_plan.hpp"

namespace vez {

// /usr/sbin/ip when it is an executable file, else /sbin/ip (which the runner then reports when
// it is missing too).
std::filesystem::path ip_program();

NetworkConfigurationPlan linux_network_plan(const AdapterNetworkSettings& settings,
                                            const std::filesystem::path& ip = ip_program());

}  // namespace vez
