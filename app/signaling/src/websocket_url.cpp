/*
 * Builds the address of the signaling socket from the server's address and the access token, which
 * is percent-encoded so that none of its characters can end or split the query.
 */
#include "vez/signaling/websocket_url.hpp"

namespace vez {

namespace {

bool is_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The search goes on behind the inserted text, so a replacement that contains `from` cannot loop
// forever.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace

// Matches lower-case schemes only; text without either prefix comes back unchanged.
std::string ws_base_url(std::string_view server_url) {
  return replace_all(replace_all(std::string(server_url), "https://", "wss://"), "http://", "ws://");
}

std::string percent_encode_query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(c)) {
      out += c;
    } else {
      // Two upper-case hex digits per byte: '+' (0x2B) becomes "%2B".
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

std::string signaling_socket_url(std::string_view websocket_base, std::string_view access_token) {
  std::string out(websocket_base);
  out += "/ws/network?token=";
  out += percent_encode_query_value(access_token);
  return out;
}

}  // namespace vez
