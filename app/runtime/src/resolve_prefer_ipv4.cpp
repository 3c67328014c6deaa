/*
 * Resolves a host-and-port text to one endpoint, with nothing as the answer when the lookup fails
 * or yields an empty list.
 */
#include "vez/runtime/resolve_prefer_ipv4.hpp"

#include <algorithm>

#include "vez/transport/stun_servers.hpp"

namespace vez {

// Keeps the resolver's order within each choice: [v6 A, v4 B, v4 C] gives B, and [v6 A, v6 D]
// gives A.
std::optional<Endpoint> prefer_ipv4(const std::vector<Endpoint>& addresses) {
  const auto v4 = std::ranges::find_if(addresses, [](const Endpoint& e) { return e.address().is_v4(); });
  if (v4 != addresses.end()) return *v4;
  if (!addresses.empty()) return addresses.front();
  return std::nullopt;
}

boost::asio::awaitable<std::optional<Endpoint>> resolve_prefer_ipv4(std::string host_and_port) {
  auto resolved = co_await resolve_server(host_and_port);
  if (!resolved) co_return std::nullopt;
  co_return prefer_ipv4(*resolved);
}

}  // namespace vez
