// The signaling socket's address: the server address turned into its WebSocket form, and the
// access token as one query value. Input: the server address, a line feed, the token.
// The token can never end the query parameter or the request line: its encoding holds only
// unreserved characters and %XX, and decodes to the token byte for byte.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "vez/signaling/server_url.hpp"
#include "vez/signaling/websocket_url.hpp"

using namespace vez;
using fuzz::check;

namespace {

bool is_unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // only upper-case digits are written
}

std::string decode(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      check(is_unreserved(encoded[i]), "only unreserved characters stand as they are");
      out += encoded[i];
      continue;
    }
    check(i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 && hex_value(encoded[i + 2]) >= 0,
          "a percent sign is followed by two upper-case hex digits");
    out += static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::size_t cut = text.find('\n');
  const std::string_view server = text.substr(0, cut);
  const std::string_view token = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);

  const std::string base = ws_base_url(server);
  if (server.find("http") == std::string_view::npos) check(base == server, "an address without http is kept");

  const std::string encoded = percent_encode_query_value(token);
  check(decode(encoded) == token, "the encoded token decodes to the token");

  const std::string socket_url = signaling_socket_url(base, token);
  check(socket_url == base + "/ws/network?token=" + encoded, "the socket address is base, path and token");

  // A server address the HTTP client takes (its scheme written in lower case, as the turning
  // expects) gives a socket address the WebSocket client takes, with the same host, port and path
  // in front of the socket's own (an address with a fragment is left out: the fragment is dropped,
  // and what follows it with it).
  const auto http = parse_server_url(server);
  if (http && (server.starts_with("http://") || server.starts_with("https://")) &&
      server.find("http://", 1) == std::string_view::npos && server.find("https://", 1) == std::string_view::npos &&
      server.find('?') == std::string_view::npos && server.find('#') == std::string_view::npos) {
    const auto ws = parse_server_url(socket_url);
    check(ws.has_value(), "the socket address of a usable server address is usable");
    check(ws->scheme == (http->uses_tls() ? UrlScheme::Wss : UrlScheme::Ws), "https becomes wss, http ws");
    check(ws->host == http->host && ws->port == http->port, "the socket goes to the same host and port");
    check(ws->target.ends_with("/ws/network?token=" + encoded), "the request target carries the whole token");
  }
  return 0;
}
