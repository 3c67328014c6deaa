#pragma once
// The network server and relay addresses a node uses when its record holds none, the record of a
// fresh node, and the migration of stored addresses that are missing, point at this computer, or
// are the old built-in ones.
//
// Environment, read again at every call: SIGNALING_SERVER_URL, then VITE_SIGNALING_URL (server);
// UDP_RELAY_SERVER, then VITE_UDP_RELAY_SERVER (relay). A variable counts as set when it exists
// and holds valid UTF-8; a set first variable decides alone, even when its value is then refused.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vez/config/node_config.hpp"

namespace vez {

inline constexpr std::string_view kBuiltinSignalingUrl = "https://my.vizara-vez.net";
inline constexpr std::string_view kBuiltinRelayServer = "edge.vizara-vez.net:51821";
// Addresses of earlier releases; only compared with.
inline constexpr std::string_view kOldSignalingUrl = "https://signal01.vizara-vez.net";
inline constexpr std::string_view kOldRelayServer = "udp1.vizara-vez.net:54887";

// The adapter's packet size when the record holds no `mtu`.
inline constexpr std::uint16_t default_mtu = 1100;

// True when the text holds "localhost" or "127.0.0.1" anywhere (compared with case).
bool is_local_address(std::string_view text);

// The trimmed environment value when it is neither empty nor local, else the built-in URL.
std::string default_signaling_url();
// The trimmed environment value when it is neither empty, nor exactly "none", nor local, else the
// built-in relay address.
std::string default_relay_server();

// A fresh node's record: the two keys, the default server URL and relay address, nothing else.
NodeConfig new_node_config(std::string private_key_base64, std::vector<std::uint8_t> public_key);

// Replaces an empty, local or old server URL and a missing, local or old relay address with the
// defaults; then applies a non-empty SIGNALING_SERVER_URL (trimmed, taken even when local).
// True when something was replaced (the override alone does not count); the caller then saves.
bool migrate_server_addresses(NodeConfig& config);

}  // namespace vez
