/*
 * Builds, without running anything, the ordered netsh and PowerShell commands that open the
 * firewall and set the adapter's address, network category and MTU. The plan has three stages:
 * before, at and after the address. The text helpers keep an adapter name from being read as
 * script syntax or as a wildcard.
 */
#include "vez/runtime/windows_network_plan.hpp"

#include <fmt/format.h>

namespace vez {
namespace {

constexpr std::string_view kUdpRuleName = "VIZARA-VEZ-Allow-UDP";
constexpr std::string_view kPingRuleName = "VIZARA-VEZ-Allow-Ping";

// The length of the single quotation mark that starts at `at`, or 0: the ASCII one, or one of
// U+2018 to U+201B (E2 80 98 to E2 80 9B in UTF-8).
std::size_t quote_length_at(std::string_view text, std::size_t at) {
  if (text[at] == '\'') return 1;
  // The bound is checked before the two following bytes are read, so a sequence cut off at the end
  // counts as ordinary text. E2 80 99 (U+2019) gives 3.
  if (at + 2 < text.size() && text[at] == '\xE2' && text[at + 1] == '\x80' &&
      static_cast<unsigned char>(text[at + 2]) >= 0x98 && static_cast<unsigned char>(text[at + 2]) <= 0x9B) {
    return 3;
  }
  return 0;
}

SystemCommand netsh(std::initializer_list<std::string> args) { return {"netsh", args}; }

// Without the user's profile scripts (they would run with the client's rights) and without
// waiting for input that never comes.
SystemCommand powershell(std::string script) {
  // The whole script is one argument, so values put into it must already be PowerShell literals.
  return {"powershell", {"-NoProfile", "-NonInteractive", "-Command", std::move(script)}};
}

}  // namespace

// Doubles each quotation mark, since PowerShell also accepts the typographic ones as string
// delimiters: O'Neil becomes 'O''Neil'.
std::string powershell_literal(std::string_view text) {
  std::string literal = "'";
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t quote = quote_length_at(text, at);
    if (quote > 0) {
      literal.append(text.substr(at, quote));
      literal.append(text.substr(at, quote));
      at += quote;
    } else {
      literal.push_back(text[at]);
      ++at;
    }
  }
  literal.push_back('\'');
  return literal;
}

// Puts a backtick before each wildcard character and before the backtick itself, so vez[1] becomes
// vez`[1`] and matches only that name.
std::string escape_powershell_wildcards(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '`') escaped.push_back('`');
    escaped.push_back(c);
  }
  return escaped;
}

NetworkConfigurationPlan windows_network_plan(const AdapterNetworkSettings& settings) {
  const std::string& adapter = settings.adapter_name;
  const std::string rule_display_name = fmt::format("Allow VIZARA-VEZ Traffic {}", adapter);
  // Wildcards are escaped first and the result quoted second; within single quotes the backticks
  // reach the cmdlet unchanged.
  const std::string alias_pattern = powershell_literal(escape_powershell_wildcards(adapter));

  NetworkConfigurationPlan plan;
  // Each delete comes before its add because netsh would otherwise pile up rules of the same name
  // on every run. The two ping rules (echo request 8, echo reply 0) share a name, so one delete
  // clears both, and a second delete between them would remove the first.
  plan.before_address = {
      netsh({"advfirewall", "firewall", "delete", "rule", fmt::format("name={}", kUdpRuleName)}),
      netsh({"advfirewall", "firewall", "add", "rule", fmt::format("name={}", kUdpRuleName), "protocol=UDP",
             fmt::format("localport={}", settings.listen_port), "dir=in", "action=allow", "profile=any"}),
      netsh({"advfirewall", "firewall", "delete", "rule", fmt::format("name={}", kPingRuleName)}),
      netsh({"advfirewall", "firewall", "add", "rule", fmt::format("name={}", kPingRuleName), "protocol=icmpv4:8,any",
             "dir=in", "action=allow", "profile=any"}),
      netsh({"advfirewall", "firewall", "add", "rule", fmt::format("name={}", kPingRuleName), "protocol=icmpv4:0,any",
             "dir=in", "action=allow", "profile=any"}),
  };
  plan.address = {
      netsh({"interface", "ip", "set", "address", fmt::format("name={}", adapter), "static",
             settings.vpn_ip.to_string(), std::string(vpn_subnet_mask)}),
  };
  // Removal matches the display name as a pattern and so needs the escaped form, while creation
  // stores the plain one. SilentlyContinue covers a first run with no rule to remove. With
  // store=active the MTU does not survive a restart, so it has to be applied again.
  plan.after_address = {
      powershell(fmt::format("Set-NetConnectionProfile -InterfaceAlias {} -NetworkCategory Private", alias_pattern)),
      powershell(fmt::format("Remove-NetFirewallRule -DisplayName {} -ErrorAction SilentlyContinue; "
                             "New-NetFirewallRule -DisplayName {} -InterfaceAlias {} -Direction Inbound -Action Allow",
                             powershell_literal(escape_powershell_wildcards(rule_display_name)),
                             powershell_literal(rule_display_name), alias_pattern)),
      netsh({"interface", "ipv4", "set", "subinterface", adapter, fmt::format("mtu={}", settings.mtu),
             "store=active"}),
  };
  return plan;
}

}  // namespace vez
