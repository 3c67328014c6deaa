#pragma once
// A router of a test's own: a network namespace that forwards IPv4 between the namespaces joined
// to it, with an nftables filter on what it forwards and, for a router that plays a home NAT, a
// masquerade on its way out.
//
// - `create` makes the namespace, turns forwarding on and adds the table "inet vez" with an empty
//   forward chain (policy accept). Destroying the object deletes the namespace.
// - `attach` joins a member namespace by a veth pair: the router's end and the member's end get
//   their addresses (a.b.c.d/len), both come up, and the member's default route goes via the
//   router's address. A member may itself be a Router (a NAT behind this one).
// - `drop_between` drops forwarded traffic between two subnets, both ways (only UDP when asked);
//   `accept_all` removes every such rule again.
// - `masquerade_out_of` rewrites the source of everything that leaves by that interface to the
//   router's own address there, and drops what comes in by it for the router itself unasked, as a
//   home router does. Datagrams from outside then reach a member only through a mapping that the
//   member's own traffic opened (Linux keeps the member's port when it is free).
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vez/test_support/network_namespace.hpp"

namespace vez::test_support {

struct RouterLink {
  std::string router_interface;
  std::string router_cidr;  // e.g. "10.210.1.1/24"
  std::string member_interface;
  std::string member_cidr;  // e.g. "10.210.1.2/24"
};

class Router {
 public:
  static std::expected<Router, std::string> create(std::string_view prefix = "vezr");

  const NetworkNamespace& ns() const { return ns_; }

  std::expected<void, std::string> attach(const NetworkNamespace& member, const RouterLink& link) const;

  enum class Traffic { all, udp };
  std::expected<void, std::string> drop_between(const std::string& subnet_a, const std::string& subnet_b,
                                                Traffic traffic = Traffic::all) const;
  std::expected<void, std::string> accept_all() const;

  std::expected<void, std::string> masquerade_out_of(const std::string& interface) const;

 private:
  explicit Router(NetworkNamespace ns) : ns_(std::move(ns)) {}
  std::expected<void, std::string> nft(const std::vector<std::string>& args) const;

  NetworkNamespace ns_;
};

// The address part of "a.b.c.d/len".
std::string address_of(std::string_view cidr);

}  // namespace vez::test_support
