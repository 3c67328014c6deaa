#pragma once
// The peer synchronisation of a running connection: one exchange with the network server that
// lists the joined network's members, applied to the session (tokens, host names, peer names,
// keys, routes, hole punches), written into the stored record, and answered as the peer list of
// the user interface with this device's own entry last.
//
// The request is POST "{server}/networks/sync" with the access token as bearer and in the body
// (five strings, sorted: accessToken, deviceName, privateEndpoint, publicEndpoint, publicKey), or
// the join request to "{server}/networks/join" while no access token is held. A sync refused
// with 401 while a refresh token is held is retried once after POST
// "{server}/networks/refresh-token" ({"publicKey", "refreshToken"}) gave a new access token.
//
// Log lines (target "ostrel_vpn", "[API] " first): "<-- POST sync_peers status={status}" for the
// answer that is handled, or "<-- POST {sync url} (sync_peers) failed: {why}"; the refresh's
// "Access token expired, attempting token refresh..." and "Token refreshed successfully.
// Retrying sync..."; per punched peer "Sending NAT keepalive/hole-punch (sync) to peer
// PeerId(..) at UDP {endpoint}". Bodies and tokens never reach a log line.
//
// Failures answer one user sentence:
//   no running connection                  "Connection is not active!"
//   record unreadable                      internal, "sync_peers (load config)"
//   no record                              "Configuration not found."
//   no network name stored                 "Not joined to a network."
//   server not reached                     "Unable to connect to the network server. Please check
//                                           your internet connection or the server address."
//   other request failure                  internal, "sync_peers (request)"
//   status 500 to 599                      error log "sync_peers (server error)":
//                                          "Status: {status}, Body: {body}";
//                                          "A server error occurred. Please try again later."
//   other status outside 200 to 299        the sentence of map_server_error
//   2xx body not JSON                      internal, "sync_peers (parse JSON)"
//   2xx answer without a "peers" array     internal, "sync_peers (missing peers)" (the tokens and
//                                          the own host name stay applied)
//
// Each element of "peers" (own key skipped; "vpnIp" and "publicEndpoint" must parse) is marked as
// seen and its device name recorded; a key that is not Base64 or decodes to nothing stops it
// there, other keys are cut or zero-filled to 32 bytes. The route keeps its PeerId, its endpoint
// changes only as should_update_endpoint allows, and two punches (chosen endpoint, broadcast on
// its port) follow while the connection runs. Routes of addresses not seen are removed.
#include "vez/commands/command_surface.hpp"
#include "vez/signaling/server_http_client.hpp"
#include "vez/state/app_state.hpp"

namespace vez {

// `options`: the HTTP client's time limits and, for tests, a CA file.
Task<CommandResult> sync_peers(AppState state, HttpClientOptions options = {});

}  // namespace vez
