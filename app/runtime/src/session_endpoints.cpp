/*
 * Turns the session's public endpoint into text for messages and refreshes both endpoints, each
 * independently of the other's outcome.
 */
#include "session_endpoints.hpp"

#include "vez/domain/endpoint.hpp"

namespace vez::signaling_detail {

std::string public_endpoint_text(const SessionEndpoints& endpoints) {
  return endpoints.public_endpoint ? format_socket_address(*endpoints.public_endpoint) : std::string();
}

Task<void> refresh_endpoints(SessionEndpoints& endpoints, StunClient& stun, const AppState& state) {
  const auto discovered = co_await stun.discover_public_endpoint();
  // An empty optional differs from every endpoint, so the first result is always stored; an
  // unchanged one leaves the shared cell unwritten.
  if (discovered && endpoints.public_endpoint != *discovered) {
    endpoints.public_endpoint = *discovered;
    replace(state.public_endpoint, format_socket_address(*discovered));
  }
  const auto local = stun.transport()->local_endpoint();
  if (local && !local->address().is_unspecified()) endpoints.private_endpoint = *local;
}

}  // namespace vez::signaling_detail
