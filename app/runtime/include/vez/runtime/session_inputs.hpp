#pragma once
// What the join hands every task that speaks for the session at the network server (the
// signaling session and the network-change task): who the node is there, and the session's
// shared cells and socket.
#include <memory>
#include <optional>
#include <string>

#include "vez/domain/endpoint.hpp"
#include "vez/domain/vpn_ip.hpp"
#include "vez/runtime/network_change_signal.hpp"
#include "vez/state/app_state.hpp"
#include "vez/transport/udp_transport.hpp"

namespace vez {

struct SessionInputs {
  // Its runtime, public_endpoint and peer_names cells, the tokens, and the error log's folder.
  AppState state;
  // The server address the join used, without blanks around it.
  std::string signaling_server_url;
  std::string own_public_key;  // standard padded Base64, as sent to the server
  std::string network_name;
  std::string network_password;  // as the user typed it
  std::string device_name;       // as the join sent it
  std::optional<std::string> udp_relay_server;  // the join's relay setting
  // The private endpoint the join found, until a task learns a newer one.
  Endpoint initial_private_endpoint;
  std::shared_ptr<UdpTransport> transport;
  // The network-change task fires it after each change of the computer's addresses; the
  // signaling session then connects again from the new address. None: nobody is told.
  std::shared_ptr<NetworkChangeSignal> network_changes;
  // The VPN address the join got (the network is its /24); none: unknown.
  std::optional<VpnIp> own_vpn_ip;
};

}  // namespace vez
