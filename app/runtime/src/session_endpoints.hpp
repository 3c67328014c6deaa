#pragma once
// The signaling session's own view of the node's endpoints, reported in every heartbeat and in
// the fallback sync's join request, and their refresh at a heartbeat tick and before a fallback
// sync: a STUN result that differs from the public endpoint (or any result while it is unknown)
// replaces it and the `public_endpoint` cell; a local endpoint that is not the unspecified address
// replaces the private endpoint. A failure of either changes nothing and logs nothing. The
// endpoints become text only in the messages to the server and in the cell.
#include <optional>
#include <string>

#include "vez/async/task.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/state/app_state.hpp"
#include "vez/transport/stun_client.hpp"

namespace vez::signaling_detail {

struct SessionEndpoints {
  Endpoint private_endpoint;               // kept across cycles
  std::optional<Endpoint> public_endpoint;  // re-read from the cell at the top of every cycle
};

// The public endpoint as the server gets it: empty while it is unknown.
std::string public_endpoint_text(const SessionEndpoints& endpoints);

Task<void> refresh_endpoints(SessionEndpoints& endpoints, StunClient& stun, const AppState& state);

}  // namespace vez::signaling_detail
