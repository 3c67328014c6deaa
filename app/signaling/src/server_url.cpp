/*
 * Turns the address text of a server into a ServerUrl with scheme, host, port and request target,
 * or into a sentence that tells the user what is wrong. parse_server_url splits scheme, authority
 * and target by hand, brings the host into ASCII and the target into percent-encoded form, and
 * only then lets Boost.URL judge the reassembled text. The helpers above it do this preparation
 * and word the refusals. host_header rebuilds the host and port for a request from the parsed
 * fields, and url_for_log masks credentials in an address that need not have been parsed.
 */
#include "vez/signaling/server_url.hpp"

#include <fmt/format.h>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "vez/base/utf8_text.hpp"
#include "vez/platform/host_name_idna.hpp"

namespace vez {

namespace {

namespace urls = boost::urls;

// Texts of different length are unequal. The casts matter because std::tolower is undefined for a
// negative char, which a non-ASCII byte can be.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// What a path and a query may hold as it is; every other byte (a blank, a non-ASCII byte, a
// quotation mark, a brace, a stray '%', ...) is percent-encoded, and an escape already there
// ("%" and two hex digits) is kept.
constexpr urls::grammar::lut_chars kTargetCharacters = urls::pchars + urls::grammar::lut_chars("/?");

// `run` marks the start of the text not yet written; each kept escape first flushes the stretch
// before it. For "/a b%20c%zz" the escape at index 4 flushes "/a b" as "/a%20b", "%20" is copied
// as it is, and the final flush turns "c%zz" into "c%25zz".
std::string encode_target(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  std::size_t run = 0;
  const auto flush = [&](std::size_t end) {
    out += urls::encode(target.substr(run, end - run), kTargetCharacters);
  };
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && is_hex_digit(target[i + 1]) && is_hex_digit(target[i + 2])) {
      flush(i);
      out.append(target.substr(i, 3));
      run = i + 3;
      // Together with the loop's own step this passes the two hex digits, so they are not looked
      // at again.
      i += 2;
    }
  }
  flush(target.size());
  return out;
}

// The authority with a Unicode host name in its ASCII form.
std::expected<std::string, std::string> ascii_authority(std::string_view authority) {
  if (is_ascii(authority)) return std::string(authority);
  if (!is_valid_utf8(authority)) return std::unexpected(std::string("the host name is not UTF-8 text"));
  // Only the host part may go through the IDNA conversion, so the port is cut off here and put
  // back afterwards. Without a colon, substr takes the whole authority.
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  auto ascii = platform::host_name_to_ascii(host);
  if (!ascii) return std::unexpected(fmt::format("the host name \"{}\" has no ASCII form: {}", host, ascii.error()));
  if (colon != std::string_view::npos) ascii->append(authority.substr(colon));
  return ascii;
}

// Why an authority that the URL grammar refuses is wrong, in the user's terms.
std::string authority_fault(std::string_view authority) {
  // Works by elimination: closing bracket, text behind it, then the address itself. Once those
  // pass, the port is left to blame, as in "[::1]:8o", where the message quotes "8o".
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return "the IPv6 address lacks its closing bracket";
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return "unexpected text after the IPv6 address";
    if (urls::parse_ipv6_address(authority.substr(1, close - 1)).has_error()) {
      return fmt::format("\"{}\" is not an IPv6 address", authority.substr(1, close - 1));
    }
    return fmt::format("\"{}\" is not a port number from 1 to 65535", after.substr(1));
  }
  const std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    // Digits alone do not make the port the culprit here: its range is checked by parse_server_url
    // after the grammar has accepted the authority.
    if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
      return fmt::format("\"{}\" is not a port number from 1 to 65535", port);
    }
  }
  return "the host name holds characters that a host name cannot have";
}

}  // namespace

std::string ServerUrl::host_header() const {
  // The host is stored without brackets, so an IPv6 address gets them back: "::1" with explicit
  // port 8443 gives "[::1]:8443". An IPv4 address holds no colon and stays plain.
  std::string out = host_is_address && host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
  if (explicit_port) out += fmt::format(":{}", port);
  return out;
}

// Each check relies on those before it: the authority must be isolated and in ASCII before the
// grammar sees it, and the grammar must have accepted it before host and port are read. The first
// failure ends the parse, and no partly filled ServerUrl gets out.
std::expected<ServerUrl, std::string> parse_server_url(std::string_view url) {
  // Checked first, so that no refusal below quotes such a character: a NUL would end the text for
  // the system's parsers, and a line break would end the request line or a header.
  if (has_control_character(url)) return std::unexpected(std::string("the address holds control characters"));
  // A fragment is never sent to a server: it goes, with whatever follows it.
  url = url.substr(0, url.find('#'));

  ServerUrl out;
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::unexpected(std::string("the address does not start with a scheme such as https://"));
  }
  const std::string_view scheme = url.substr(0, scheme_end);
  // Used only when the address spells out no port; explicit_port then stays unset and host_header
  // leaves the port away.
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

  const std::string_view rest = url.substr(scheme_end + 3);
  // find_first_of gives npos when neither a path nor a query follows; min turns that into the end
  // of the text.
  const std::size_t authority_end = std::min(rest.find_first_of("/?"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  // Only the authority is searched, so an '@' in the path or query is still allowed.
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(std::string("the address must not carry a user name or password"));
  }
  auto authority_text = ascii_authority(authority);
  if (!authority_text) return std::unexpected(authority_text.error());

  const std::string text =
      fmt::format("{}://{}{}", scheme, *authority_text, encode_target(rest.substr(authority_end)));
  // The result refers to `text` instead of owning its characters, so `text` must stay alive and
  // unchanged while `parsed` is read; whatever goes into `out` is copied.
  const auto parsed = urls::parse_uri(text);
  // The authority must be read whole as one: the grammar may otherwise stop inside it and take the
  // rest ("8o" after a port's "8") for a path.
  if (!parsed || parsed->encoded_authority() != *authority_text) {
    // The authority passes on its own, so the fault lies elsewhere in the address and the parser's
    // own message is the better explanation.
    if (!parsed && !urls::parse_authority(*authority_text).has_error()) {
      return std::unexpected(fmt::format("the address is not a valid URL ({})", parsed.error().message()));
    }
    return std::unexpected(authority_fault(*authority_text));
  }
  if (parsed->has_userinfo()) return std::unexpected(std::string("the address must not carry a user name or password"));

  switch (parsed->host_type()) {
    case urls::host_type::ipv4:
      out.host = std::string(parsed->encoded_host());
      out.host_is_address = true;
      break;
    case urls::host_type::ipv6: {
      // This form comes without the brackets, "::1" for "[::1]", which is what host_header and the
      // certificate check work with.
      out.host = std::string(parsed->encoded_host_address());
      out.host_is_address = true;
      break;
    }
    case urls::host_type::ipvfuture:
      return std::unexpected(fmt::format("\"{}\" is not an IPv6 address", parsed->encoded_host_address()));
    default: {
      // The grammar accepts more than a usable host name: an empty name, percent escapes and signs
      // such as '!'. These are refused here.
      const std::string_view host = parsed->encoded_host();
      if (host.empty()) return std::unexpected(std::string("the address names no host"));
      if (!std::ranges::all_of(host, is_name_character)) {
        return std::unexpected(std::string("the host name holds characters that a host name cannot have"));
      }
      out.host = std::string(host);
      break;
    }
  }

  if (parsed->has_port()) {
    const std::string_view port_text = parsed->port();
    // Wider than a port, so that 70000 is read as 70000 and refused by the range check instead of
    // wrapping to 4464. A number too large even for this type is reported through `fault`. The
    // port in "host:" is present but empty, and is refused too.
    unsigned value = 0;
    const auto [end, fault] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (port_text.empty() || fault != std::errc{} || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return std::unexpected(fmt::format("\"{}\" is not a port number from 1 to 65535", port_text));
    }
    out.port = static_cast<std::uint16_t>(value);
    out.explicit_port = true;
  } else {
    out.port = default_port;
  }

  out.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) out.target += "?" + std::string(parsed->encoded_query());
  return out;
}

std::string_view server_address_in_use(std::string_view stored) { return trim_white_space(stored); }

std::string url_for_log(std::string_view url) {
  std::string shown(url);
  if (const std::size_t scheme_end = shown.find("://"); scheme_end != std::string::npos) {
    const std::size_t authority_start = scheme_end + 3;
    const std::size_t authority_end = std::min(shown.find_first_of("/?#", authority_start), shown.size());
    // The search runs backwards to the last '@' of the authority, so a password that itself holds
    // an '@' is covered whole. With an empty authority it starts before authority_start, and the
    // check below discards what it finds there.
    const std::size_t at = shown.rfind('@', authority_end - 1);
    if (at != std::string::npos && at >= authority_start) {
      shown.replace(authority_start, at - authority_start, "***");
    }
  }
  std::string out;
  out.reserve(shown.size());
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    // Control characters are written out, a line break as "\x0a", so an address cannot split a log
    // line. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vez
