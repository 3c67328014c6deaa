#pragma once
// The one stop routine: the stop_vpn command, the server's "blocked" event, console-control
// events, the program's exit and a virtual adapter that has gone all end a session through it. It runs to its end whether or not
// a session runs and reports nothing.
//
// In order:
// 1. Under the `runtime` lock: take the session out ("Stopping VPN runtime..." when there was
//    one), cancel its pipeline, close its UDP socket (the port is free at once) and release it.
//    Then, without the lock, wait until the loops have let go of the virtual adapter and it is
//    closed, so that a new join can create an adapter of the same name at once and a program
//    that ends after the stop closes nothing under its own exit.
// 2. `listen_port` back to 51820.
// 3. When the stored configuration holds a network name and a password: POST the
//    DisconnectRequest to "{server}/networks/disconnect" ("Sending disconnect event to signaling
//    server at {url}...") and log the outcome: "Successfully sent disconnect event to signaling
//    server." for 2xx, Warn "Signaling server returned error on disconnect: {status}" for any
//    other status, Error "Failed to send disconnect event to signaling server: {why}" when no
//    answer came. An unreadable or missing configuration skips this silently.
// 4. `nat_type` and `is_cgnat` emptied, unless a join has started its NAT detection meanwhile. The
//    session's own detection stores nothing once step 1 has ended the session.
// `public_endpoint`, `peer_names`, the tokens and the configuration file stay as they are.
// Log target: "ostrel_vpn".
#include <string>

#include "vez/async/task.hpp"
#include "vez/signaling/disconnect_request.hpp"
#include "vez/signaling/server_http_client.hpp"
#include "vez/signaling/time_limits.hpp"
#include "vez/state/app_state.hpp"

namespace vez {

// `http`: the disconnect request's time limits (a server that never answers is given up after
// them) and, for tests, a CA file.
Task<void> stop_vpn_runtime(AppState state, HttpClientOptions http = {});

// The same stop for one session only: all of it while the `runtime` cell still holds `session`,
// nothing at all once that session has gone (stopped already, or replaced by a later join). Whether
// it ran.
Task<bool> stop_own_session(AppState state, SessionId session, HttpClientOptions http = {});

// Step 3's request on its own: POSTs `request` to "{signaling_server_url}/networks/disconnect"
// within `http`'s time limits and logs the sending line and the outcome as above. Also the way out
// of a join that fails after the server has taken the device in.
Task<void> post_disconnect(std::string signaling_server_url, DisconnectRequest request, HttpClientOptions http);

// The stop at the program's exit, which the main thread waits for: the disconnect request is cut
// after kExitTimeLimits (5 s).
inline HttpClientOptions exit_http_options() { return HttpClientOptions{.limits = kExitTimeLimits, .extra_ca_file = {}}; }
Task<void> shutdown_on_exit(AppState state, HttpClientOptions http = exit_http_options());

}  // namespace vez
