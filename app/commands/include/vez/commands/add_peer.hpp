#pragma once
// Adds one peer to the running connection by hand: its key goes into the key store, its route into
// the routing table, and the table's routes into the stored record. No device name, host name or
// hole punching. Holds the runtime lock for its whole body.
#include <expected>
#include <string>

#include "vez/state/app_state.hpp"

namespace vez {

// "Successfully connected to {}!" with `vpn_ip` as received, or the user's error text:
//   "Connection is not active!"                      no running connection
//   the generic sentence                             `vpn_ip` is no IPv4 address ("add_peer (parse IP)")
//   "Invalid Device Address. Format must be IP:PORT (e.g. 192.168.1.100:51820)."
//   the generic sentence                             the key is refused ("add_peer (handshake)"),
//                                                    also a key that is not Base64 at all
// The decoded key is cut or padded with zero bytes to 32 bytes. Nothing changes on a failure; a
// record that is missing, unreadable or not saved only leaves the route in the running connection.
std::expected<std::string, std::string> add_peer(const std::string& public_key, const std::string& vpn_ip,
                                                 const std::string& endpoint, const AppState& state);

}  // namespace vez
