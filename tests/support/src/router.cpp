/*
 * Makes a network namespace act as a Linux router for tests by running sysctl, ip and nft
 * commands. Creation turns on IPv4 forwarding and lays down table vez with an empty forward chain,
 * which the drop rules append to and accept_all empties, so both rest on it. Home routers get a
 * second table for address translation. The sysctl, nft and route commands pass through checked,
 * which turns a failed exit into a text naming the command, its exit code and its output.
 */
#include "vez/test_support/router.hpp"

namespace vez::test_support {
namespace {

std::expected<void, std::string> checked(const std::vector<std::string>& argv, const ProcessResult& result) {
  if (result.ok()) return {};
  return std::unexpected(command_text(argv) + " exited " + std::to_string(result.exit_code) + ": " + result.output);
}

}  // namespace

std::string address_of(std::string_view cidr) { return std::string(cidr.substr(0, cidr.find('/'))); }

std::expected<Router, std::string> Router::create(std::string_view prefix) {
  auto ns = NetworkNamespace::create(prefix);
  if (!ns) return std::unexpected(ns.error());
  Router router(std::move(*ns));
  const std::vector<std::string> forwarding{"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"};
  if (auto done = checked(forwarding, router.ns_.exec(forwarding)); !done) return std::unexpected(done.error());
  // The chain needs its table, so the order counts. With policy accept, traffic passes until a
  // drop rule matches it.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"add", "table", "inet", "vez"},
           {"add", "chain", "inet", "vez", "forward", "{ type filter hook forward priority 0; policy accept; }"}}) {
    if (auto done = router.nft(args); !done) return std::unexpected(done.error());
  }
  return router;
}

std::expected<void, std::string> Router::attach(const NetworkNamespace& member, const RouterLink& link) const {
  if (auto linked = add_veth(ns_, link.router_interface, link.router_cidr, member, link.member_interface,
                             link.member_cidr);
      !linked) {
    return linked;
  }
  // replace works whether or not the member already has a default route, where add would fail on
  // one.
  const std::vector<std::string> route{"route", "replace", "default", "via", address_of(link.router_cidr)};
  return checked(route, member.ip(route));
}

std::expected<void, std::string> Router::drop_between(const std::string& subnet_a, const std::string& subnet_b,
                                                       Traffic traffic) const {
  // A rule matches one source and one destination, so each direction needs its own.
  for (const auto& [from, to] : {std::pair{subnet_a, subnet_b}, std::pair{subnet_b, subnet_a}}) {
    std::vector<std::string> rule{"add", "rule", "inet", "vez", "forward", "ip", "saddr", from, "ip", "daddr", to};
    // The match has to stand before the verdict; without it the rule drops every IPv4 protocol
    // between the subnets.
    if (traffic == Traffic::udp) rule.insert(rule.end(), {"meta", "l4proto", "udp"});
    rule.push_back("drop");
    if (auto done = nft(rule); !done) return done;
  }
  return {};
}

// Flushing removes the drop rules of every pair but keeps the chain with its accept policy.
std::expected<void, std::string> Router::accept_all() const { return nft({"flush", "chain", "inet", "vez", "forward"}); }

std::expected<void, std::string> Router::masquerade_out_of(const std::string& interface) const {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"add", "table", "ip", "vez_nat"},
           {"add", "chain", "ip", "vez_nat", "postrouting", "{ type nat hook postrouting priority 100; }"},
           {"add", "rule", "ip", "vez_nat", "postrouting", "oifname", interface, "masquerade"},
           // The home router's own firewall. Without it, an unsolicited datagram for the router
           // itself would leave a connection entry behind whose addresses clash with the member's
           // later mapping towards the same sender, and the masquerade would then pick another
           // port for the member.
           {"add", "chain", "ip", "vez_nat", "input", "{ type filter hook input priority 0; }"},
           {"add", "rule", "ip", "vez_nat", "input", "iifname", interface, "ct", "state", "new", "drop"}}) {
    if (auto done = nft(args); !done) return done;
  }
  return {};
}

std::expected<void, std::string> Router::nft(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  return checked(argv, ns_.exec(argv));
}

}  // namespace vez::test_support
