#include "session_endpoints.hpp"

#include "vez/domain/endpoint.hpp"

namespace vez::signaling_detail {

Task<void> refresh_endpoints(SessionEndpoints& endpoints, StunClient& stun, const AppState& state) {
  const auto discovered = co_await stun.discover_public_endpoint();
  if (discovered) {
    std::string text = format_socket_address(*discovered);
    if (endpoints.public_endpoint_text.empty() || endpoints.public_endpoint_text != text) {
      endpoints.public_endpoint_text = text;
      replace(state.public_endpoint, std::move(text));
    }
  }
  const auto local = stun.transport()->local_endpoint();
  if (local && !local->address().is_unspecified()) endpoints.private_endpoint = *local;
}

}  // namespace vez::signaling_detail
