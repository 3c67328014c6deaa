#pragma once
// The WebSocket address of the network server, derived from its HTTP address.
#include <string>
#include <string_view>

namespace vez {

// The server address with every "https://" turned into "wss://", then every "http://" into
// "ws://". Nothing else changes: an address that already says ws:// or wss:// stays as it is, and a
// final slash stays (so the socket path then starts with two slashes).
std::string ws_base_url(std::string_view server_url);

// `text` as one query value: letters, digits and "-._~" stay, every other byte becomes %XX
// (upper-case hex digits). The value then cannot end the query parameter or the request line.
std::string percent_encode_query_value(std::string_view text);

// The signaling socket's address: the WebSocket base address, "/ws/network?token=" and the
// percent-encoded token. It carries the token: never write it to a log line.
std::string signaling_socket_url(std::string_view websocket_base, std::string_view access_token);

}  // namespace vez
