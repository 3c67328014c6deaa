#pragma once
// Joining a network: from no session to a running one in one pass. The node's configuration is
// prepared (a fresh identity when none is stored), the UDP transport bound (51820, else any free
// port), the public endpoint learnt over STUN, the device registered at the network server, the
// adapter created and configured, the pipeline started and stored in the runtime cell, the first
// punches sent and the session's background tasks started.
//
// Once the adapter is configured, the network name, the password, the routes and the server
// address the join used (a SIGNALING_SERVER_URL override included) are written into the stored
// record, read again under the configuration lock: settings changed while the join ran stay as
// they were changed, the server address too. A stored key pair that changed meanwhile fails the
// join with the internal sentence ("join_network (identity changed)"), the record untouched.
//
// The answer is "Connected to network {name} (Network IP: {vpnIp})" or one sentence saying what
// failed; any answer but the success text means that no session was stored. A failure undoes
// nothing an earlier step did (the bound socket, listen_port, public_endpoint, the tokens and peer
// names stay), except that an adapter whose session or address could not be set is released, and
// that a join which fails once the server may hold the device as a member sends the stop
// routine's disconnect request, with its time limit, before it answers: a 2xx answer that cannot
// be used, no answer after the whole request went out (a time limit, a lost connection), a failed
// adapter, its session or address, a changed identity. A refusal, a server error and a server that
// was never reached send none.
//
// A join that starts while a session is stored or while another join runs answers "Connection is
// already active!" and touches nothing.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vez/async/task.hpp"
#include "vez/signaling/server_http_client.hpp"
#include "vez/signaling/signaling_socket.hpp"
#include "vez/state/app_state.hpp"
#include "vez/transport/stun_servers.hpp"

namespace vez {

inline constexpr std::string_view kAlreadyActiveSentence = "Connection is already active!";
inline constexpr std::string_view kCreateAdapterFailedSentence =
    "Failed to initialize the virtual network adapter. Please ensure you have administrative privileges.";
inline constexpr std::string_view kStartSessionFailedSentence =
    "Failed to start the virtual network session. Please refer to logs.";

// What the program leaves at its defaults and tests point elsewhere.
struct JoinOptions {
  StunServers stun_servers;
  HttpClientOptions http;
  SignalingSocketOptions socket;
  // The driver library loaded for the adapter; empty: the one found by its file name.
  std::optional<std::filesystem::path> driver_library;
  std::uint16_t listen_port = kDefaultListenPort;
};

Task<std::expected<std::string, std::string>> join_network(AppState state, std::string network_name,
                                                            std::string password, JoinOptions options = {});

}  // namespace vez
