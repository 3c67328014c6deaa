// The network server's address as the client dials it, from the settings, the environment or the
// stored record. An accepted address is printable ASCII without blanks (nothing of it may end up
// as a control character in a request line or a Host header), and the parts it was read into
// give back an address that reads as the very same parts. Its log form hides a user part and
// shows control characters as escapes.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "vez/signaling/server_url.hpp"

using namespace vez;
using fuzz::check;

namespace {

std::string_view scheme_text(UrlScheme scheme) {
  switch (scheme) {
    case UrlScheme::Http: return "http";
    case UrlScheme::Https: return "https";
    case UrlScheme::Ws: return "ws";
    case UrlScheme::Wss: return "wss";
  }
  return "";
}

bool printable(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return false;
  }
  return true;
}

// Each control character as \x and two hex digits.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7F ? fmt::format("\\x{:02x}", byte) : std::string(1, c);
  }
  return out;
}

// The address as log lines show it: no user part, no control character, one line.
void check_log_form(std::string_view text) {
  const std::string shown = url_for_log(text);
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    check(byte >= 0x20 && byte != 0x7F, "the log form has no control character");
  }
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return;
  const std::size_t start = scheme_end + 3;
  const std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
  const std::size_t at = authority.rfind('@');
  check(shown == (at == std::string_view::npos ? escaped(text)
                                               : escaped(text.substr(0, start)) + "***" + escaped(text.substr(start + at))),
        "the user part before the host shows as ***, control characters as escapes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_log_form(text);
  const auto url = parse_server_url(text);
  if (!url) {
    check(!url.error().empty(), "a refusal says what is wrong");
    return 0;
  }
  check(printable(url->host) && printable(url->host_header()) && printable(url->target),
        "host, Host header and request target carry no blank or control character");
  check(!url->host.empty(), "an accepted address names a host");
  check(url->port != 0, "the port is 1 to 65535");
  check(url->target.starts_with('/'), "the request target starts with a slash");
  check(url->target.find('#') == std::string::npos, "no fragment reaches the request target");

  const std::string again = fmt::format("{}://{}{}", scheme_text(url->scheme), url->host_header(), url->target);
  const auto reread = parse_server_url(again);
  check(reread.has_value(), "the parts give back an address");
  check(reread->scheme == url->scheme && reread->host == url->host && reread->port == url->port &&
            reread->explicit_port == url->explicit_port && reread->host_is_address == url->host_is_address &&
            reread->target == url->target,
        "the address given back reads as the same parts");
  return 0;
}
