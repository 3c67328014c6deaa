#pragma once
// The signaling session of a VPN session: it keeps the node's membership current while the
// session runs.
//
// Each cycle: borrow the session's routing table, encryptor and send use case and copy the
// `public_endpoint` cell (under the `runtime` lock) and the access token. With a token it opens
// the WebSocket "{ws base}/ws/network?token={percent-encoded token}" (the server URL with
// "https://" turned into "wss://" and "http://" into "ws://"; TLS verified; within the connect
// time limit) and runs the session until it ends, then waits 3 s before the next cycle. Without a
// token, or when the connection fails, it runs the HTTP fallback sync instead and waits 10 s.
//
// The session: a heartbeat at once and then every 15 s (a tick first refreshes the endpoints by
// STUN and the local endpoint); the server's events applied one at a time (peer_joined and
// peer_updated through punch_peer, peer_left by address or by key, peers_sync through
// reconcile_peers, "blocked" stops the VPN through stop_vpn_runtime). One reader coroutine feeds
// a channel with the socket's messages and a ticker feeds it with the ticks; the session takes
// one item after the other in arrival order, so neither side starves the other and a read is
// never cancelled. It ends at a Close or the end of the stream, a read error, a failed heartbeat,
// "blocked", or when its own session is gone (it then sends a Close message).
//
// The task ends when its own session is gone (see own_session.hpp): a stop, even one followed by
// a quick join, ends it at once, so it never sends a later session's endpoints, routes or socket.
// The fallback sync's request and the WebSocket's opening are bounded by the client's time
// limits. The access token never reaches a log line. Log target "ostrel_vpn".
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "vez/async/task.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/runtime/own_session.hpp"
#include "vez/runtime/session_inputs.hpp"
#include "vez/signaling/server_http_client.hpp"
#include "vez/signaling/signaling_socket.hpp"
#include "vez/state/app_state.hpp"
#include "vez/transport/stun_servers.hpp"
#include "vez/transport/udp_transport.hpp"

namespace vez {

struct SignalingTimings {
  std::chrono::steady_clock::duration heartbeat_interval = std::chrono::seconds(15);
  std::chrono::steady_clock::duration reconnect_delay = std::chrono::seconds(3);
  std::chrono::steady_clock::duration fallback_sync_period = std::chrono::seconds(10);
};

struct SignalingOptions {
  SignalingTimings timings;
  StunServers stun_servers;
  // The fallback sync's request and the stop after "blocked".
  HttpClientOptions http;
  SignalingSocketOptions socket;
};

Task<void> signaling_session_task(SessionInputs inputs, OwnSession session, SignalingOptions options = {});

// Spawns the task on a strand of its own over `executor` (task name "signaling session").
void start_signaling_session_task(const boost::asio::any_io_executor& executor, SessionInputs inputs,
                                  OwnSession session, SignalingOptions options = {});

}  // namespace vez
