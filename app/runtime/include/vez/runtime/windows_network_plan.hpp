#pragma once
// The Windows form of the plan: netsh and PowerShell. Built and checked on every platform; only
// the Windows client runs it.
//
//   1 netsh advfirewall firewall delete rule name=VIZARA-VEZ-Allow-UDP
//   2 netsh advfirewall firewall add rule name=VIZARA-VEZ-Allow-UDP protocol=UDP localport=<port>
//           dir=in action=allow profile=any
//   3 netsh advfirewall firewall delete rule name=VIZARA-VEZ-Allow-Ping
//   4 netsh advfirewall firewall add rule name=VIZARA-VEZ-Allow-Ping protocol=icmpv4:8,any dir=in
//           action=allow profile=any
//   5 the same with protocol=icmpv4:0,any
//   6 netsh interface ip set address name=<adapter> static <vpn address> 255.255.255.0  (retried)
//   7 powershell -NoProfile -NonInteractive -Command <put the adapter's network into the Private category>
//   8 powershell -NoProfile -NonInteractive -Command <replace the rule "Allow VIZARA-VEZ Traffic <adapter>" that allows all
//           inbound traffic on the adapter>
//   9 netsh interface ipv4 set subinterface <adapter> mtu=<packet size> store=active
//
// The adapter name (and through it the network name the user typed) enters the two scripts only
// as single-quoted PowerShell literals, so it cannot end the literal or add a statement; where a
// parameter takes a wildcard pattern (the interface alias of both cmdlets, the display name that
// Remove-NetFirewallRule looks for) its wildcard characters are escaped as well, so that a name
// such as "*" names this adapter and its rule only, not every interface or rule.
#include <string>
#include <string_view>

#include "vez/runtime/network_configuration_plan.hpp"

namespace vez {

inline constexpr std::string_view vpn_subnet_mask = "255.255.255.0";

NetworkConfigurationPlan windows_network_plan(const AdapterNetworkSettings& settings);

// A single-quoted PowerShell string literal of `text` (UTF-8): every single quotation mark,
// the typographic ones (U+2018, U+2019, U+201A, U+201B) included, doubled.
std::string powershell_literal(std::string_view text);

// `text` with a backtick before each character that a PowerShell wildcard pattern treats
// specially (* ? [ ] and the backtick itself), so that the pattern matches exactly `text`.
std::string escape_powershell_wildcards(std::string_view text);

}  // namespace vez
