#pragma once
// The join exchange: the one request by which the join registers the device in a network at the
// network server, and the rules by which a 2xx answer becomes local state (the VPN address, the
// own host name, the tokens, the server's relay when the node has no relay setting, and the
// routes, keys and names of the other devices).
//
// Log lines (target "ostrel_vpn"): "[API] --> POST {url}" before the request; then
// "[API] <-- POST {url} status={status}" or "[API] <-- POST {url} failed: {why}". The request's
// body (it holds the password) never reaches a log line.
//
// Failures answer one user sentence:
//   server not reached (no connection, failed TLS, a time limit):
//       "Unable to connect to the network server. Please check your internet connection or the
//        server address." (no error-log entry)
//   any other request failure:            internal, "join_network (request)"
//   status 500 to 599:                    error log "join_network (server error)":
//                                         "Status: {status}, Body: {body}";
//                                         "A server error occurred. Please try again later."
//   any other status outside 200 to 299:  the sentence of map_server_error (no error-log entry)
//   2xx body not JSON, or not whole:      internal, "join_network (parse JSON)"
//   "vpnIp" missing or not a string:      internal, "join_network (VPN IP missing)"
//   "vpnIp" not a dotted quad:            internal, "join_network (parse VPN IP)"
// ("internal": the error log gets the context and the error's text; the user gets the generic
// sentence of internal_error.) Once the status has come, a body that does not arrive whole counts
// as empty text: the status line is logged and the status decides the sentence.
//
// After a valid 2xx answer, in this order: the own host name (the answer's "deviceName", else the
// name sent), "accessToken", then "refreshToken" (absent ones leave their cells), the server's
// relay (only under server_relay_rule), then every element of "peers" in order, filed with the
// join's options (file_server_peer.hpp): an element needs string "publicKey", "vpnIp" and
// "publicEndpoint"; its "deviceName" is recorded (peer_names, then the host-name map) before the
// own entry (same "publicKey" text) is skipped; then "vpnIp" and "publicEndpoint" must parse, the
// endpoint is chosen by the LAN rule, and the Base64 key (cut or zero-filled to 32 bytes) is
// agreed under a new PeerId and routed; no punch yet. A bad element is skipped; none fails the
// join. Nothing applied is undone if the join fails later.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "vez/async/task.hpp"
#include "vez/crypto/packet_encryptor.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/domain/routing_table.hpp"
#include "vez/domain/vpn_ip.hpp"
#include "vez/signaling/join_request.hpp"
#include "vez/signaling/join_response.hpp"
#include "vez/signaling/server_http_client.hpp"
#include "vez/state/app_state.hpp"

namespace vez {

// The device's VPN address as the server sent it, and its value.
struct JoinedAddress {
  std::string text;
  VpnIp vpn_ip;
};

struct JoinExchange {
  // "{server}/networks/join", the configured server address used unchanged.
  std::string url;
  JoinRequest request;
  // The join's public endpoint (the private one when STUN failed), for the LAN rule.
  Endpoint own_public_endpoint;
  // The join's relay setting, for server_relay_rule.
  std::optional<std::string> relay_setting;
  // The session being built.
  RoutingTable routing_table;
  std::shared_ptr<PacketEncryptor> packet_encryptor;
  // Its tokens and peer_names are written; config_path names the error log.
  AppState state;
  // Time limits (a request cut by one fails like a connect failure) and, for tests, a CA file.
  HttpClientOptions http;
};

// A failed exchange: the user's sentence, and whether the server may count the device as a
// member all the same: a 2xx answer that could not be used ("vpnIp" missing or not an address, a
// body that is not JSON or not whole), or no answer once the whole request had gone out (a time
// limit, a connection lost while the answer was awaited). A refusal, a server error and a request
// that never reached the server leave no member.
struct JoinExchangeFailure {
  std::string sentence;
  bool may_have_joined = false;
};

Task<std::expected<JoinedAddress, JoinExchangeFailure>> run_join_exchange(JoinExchange exchange);

// The part after a 2xx answer's body has been read as JSON and its "vpnIp" checked: own host
// name, tokens, server relay and peers, as described above.
Task<void> apply_join_response(const JoinExchange& exchange, const JoinResponse& response, VpnIp own_vpn_ip);

}  // namespace vez
