#include "vez/signaling/server_url.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "vez/base/utf8_text.hpp"

namespace vez {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Printable ASCII without the blank: what a request line can carry as it is.
bool is_target_character(char c) { return c > 0x20 && c < 0x7f; }

}  // namespace

std::string ServerUrl::host_header() const {
  std::string out = host_is_address && host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
  if (explicit_port) out += fmt::format(":{}", port);
  return out;
}

std::expected<ServerUrl, std::string> parse_server_url(std::string_view url) {
  // Checked first, so that no refusal below quotes such a character: the IPv6 parse would stop at a
  // NUL and whatever follows it would reach the Host header.
  if (has_control_character(url)) return std::unexpected(std::string("the address holds control characters"));
  ServerUrl out;
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::unexpected(std::string("the address does not start with a scheme such as https://"));
  }
  const std::string_view scheme = url.substr(0, scheme_end);
  std::uint16_t default_port = 0;
  if (equals_ignoring_case(scheme, "http")) {
    out.scheme = UrlScheme::Http, default_port = 80;
  } else if (equals_ignoring_case(scheme, "https")) {
    out.scheme = UrlScheme::Https, default_port = 443;
  } else if (equals_ignoring_case(scheme, "ws")) {
    out.scheme = UrlScheme::Ws, default_port = 80;
  } else if (equals_ignoring_case(scheme, "wss")) {
    out.scheme = UrlScheme::Wss, default_port = 443;
  } else {
    return std::unexpected(fmt::format("the scheme \"{}\" is not supported", scheme));
  }

  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view target =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(std::string("the address must not carry a user name or password"));
  }
  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(std::string("the IPv6 address lacks its closing bracket"));
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("unexpected text after the IPv6 address"));
      port_text = after.substr(1);
      has_port = true;
    }
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address_v6(std::string(host), error);
    if (error || address.scope_id() != 0 || host.find('%') != std::string_view::npos) {
      return std::unexpected(fmt::format("\"{}\" is not an IPv6 address", host));
    }
    out.host_is_address = true;
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    if (host.empty()) return std::unexpected(std::string("the address names no host"));
    if (!std::ranges::all_of(host, is_name_character)) {
      return std::unexpected(std::string("the host name holds characters that a host name cannot have"));
    }
    boost::system::error_code error;
    boost::asio::ip::make_address_v4(std::string(host), error);
    out.host_is_address = !error;
  }
  out.host = std::string(host);

  if (has_port) {
    unsigned value = 0;
    const auto [end, parsed] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (port_text.empty() || parsed != std::errc{} || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return std::unexpected(fmt::format("\"{}\" is not a port number from 1 to 65535", port_text));
    }
    out.port = static_cast<std::uint16_t>(value);
    out.explicit_port = true;
  } else {
    out.port = default_port;
  }

  if (target.find('#') != std::string_view::npos) {
    return std::unexpected(std::string("the address must not carry a fragment ('#')"));
  }
  if (!std::ranges::all_of(target, is_target_character)) {
    return std::unexpected(std::string("the path holds blanks, control characters or non-ASCII characters"));
  }
  if (target.empty() || target.front() == '?') {
    out.target = "/" + std::string(target);
  } else {
    out.target = std::string(target);
  }
  return out;
}

std::string_view server_address_in_use(std::string_view stored) { return trim_white_space(stored); }

std::string url_for_log(std::string_view url) {
  std::string shown(url);
  if (const std::size_t scheme_end = shown.find("://"); scheme_end != std::string::npos) {
    const std::size_t authority_start = scheme_end + 3;
    const std::size_t authority_end = std::min(shown.find_first_of("/?#", authority_start), shown.size());
    const std::size_t at = shown.rfind('@', authority_end - 1);
    if (at != std::string::npos && at >= authority_start) {
      shown.replace(authority_start, at - authority_start, "***");
    }
  }
  std::string out;
  out.reserve(shown.size());
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vez
