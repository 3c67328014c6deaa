#pragma once
// A network server address as the client dials it: "scheme://host[:port][/path][?query]", read
// with Boost.URL's grammar (RFC 3986) after the forms a user may type have been brought to it.
//
// - scheme: http, https, ws or wss (letter case ignored); each client accepts only its own pair.
// - host: a name (letters, digits, '-', '.', '_'), a dotted IPv4 address, or an IPv6 address in
//   square brackets. A name in Unicode is turned into its ASCII form by the system's IDNA
//   (vez/platform/host_name_idna.hpp). No user name or password before the host.
// - port: 1 to 65535; the scheme's default (80 or 443) when the address names none.
// - path and query: what a request line cannot carry as it is (a blank, a non-ASCII character, a
//   quotation mark, a stray '%') is percent-encoded; an escape already there is kept.
// - a fragment ('#' and what follows) is never sent to a server: it is dropped.
// - no control character (below 0x20, or DEL, NUL included) anywhere.
// Anything else is refused with a sentence that says what is wrong.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vez {

enum class UrlScheme { Http, Https, Ws, Wss };

struct ServerUrl {
  UrlScheme scheme = UrlScheme::Http;
  // The host as dialled: as written (a Unicode name in its ASCII form), without the brackets of
  // an IPv6 address.
  std::string host;
  // True when `host` is an IPv4 or IPv6 address rather than a name.
  bool host_is_address = false;
  std::uint16_t port = 0;
  // True when the address named its port.
  bool explicit_port = false;
  // The request target: the path ("/" when empty) and the query with its '?', if any.
  std::string target;

  bool uses_tls() const { return scheme == UrlScheme::Https || scheme == UrlScheme::Wss; }
  // The Host header's value: the host (IPv6 in brackets) and ":port" when the address named one.
  std::string host_header() const;
};

std::expected<ServerUrl, std::string> parse_server_url(std::string_view url);

// The stored server address as the client uses it: without the white space around it (blanks
// typed or pasted with an address are not part of it). The stored text itself stays as typed.
std::string_view server_address_in_use(std::string_view stored);

// An address as log lines show it: a user name or password before the host as "***", and each
// control character as \x and two hex digits, so that the line stays one line.
std::string url_for_log(std::string_view url);

}  // namespace vez
