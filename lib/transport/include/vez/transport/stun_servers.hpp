#pragma once
// The public STUN servers the client asks, each a host name, a colon and a port, and their name
// resolution. Tests hand a `StunServers` of their own to the STUN client, or point these names at
// test servers through the hosts file of a network namespace.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vez/domain/endpoint.hpp"
#include "vez/async/task.hpp"

namespace vez {

inline constexpr std::string_view primary_stun_server = "stun.l.google.com:19302";
inline constexpr std::string_view secondary_stun_server = "stun1.l.google.com:19302";
inline constexpr std::string_view fallback_stun_server = "stun.cloudflare.com:3478";

struct StunServers {
  std::string primary{primary_stun_server};
  std::string secondary{secondary_stun_server};
  std::string fallback{fallback_stun_server};
};

// Resolves "host:port" (an IPv6 literal host in brackets) with the system's name resolution: every
// address in the order the system returns them, or the failure's text. A text that holds a control
// character is refused without asking the resolver.
Task<std::expected<std::vector<Endpoint>, std::string>> resolve_server(std::string_view text);

// The IPv4 endpoints of a resolved list, in order.
std::vector<Endpoint> ipv4_endpoints(const std::vector<Endpoint>& endpoints);

}  // namespace vez
