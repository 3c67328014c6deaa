#pragma once
// The HTTP fallback sync of the signaling session, for a cycle without a WebSocket session.
//
// "[HTTP Fallback] Running periodic HTTP peer sync...", the endpoints refreshed, then the join
// request POSTed to "{server}/networks/join" with the session's current endpoints (no token).
// Whatever the status, a JSON body is applied: the server's relay (only when the node has no
// relay setting, and only when it resolves), the own host name ("vpnIp" and "deviceName" both
// strings), and a "peers" array through reconcile_peers. No answer, or a body that is not JSON,
// ends the sync quietly. The request is bounded by the client's time limits.
#include "session_endpoints.hpp"
#include "vez/async/task.hpp"
#include "vez/runtime/own_session.hpp"
#include "vez/runtime/signaling_session_task.hpp"

namespace vez::signaling_detail {

Task<void> run_fallback_sync(const SessionInputs& inputs, const SignalingOptions& options,
                             SessionEndpoints& endpoints, StunClient& stun, const SessionParts& parts);

// The same request and its answer applied, without the fallback's line: also the catch-up of a
// session whose WebSocket has just opened. Routes that an event lists while the request is under
// way are not removed by its answer.
Task<void> sync_member_list(const SessionInputs& inputs, const SignalingOptions& options,
                            SessionEndpoints& endpoints, StunClient& stun, const SessionParts& parts);

}  // namespace vez::signaling_detail
