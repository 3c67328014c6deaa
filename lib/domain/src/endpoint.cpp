/*
 * Translates between socket address text and Endpoint values. Text that starts with '[' takes the
 * IPv6 path, with an optional numeric scope after '%'; other text is split at its last colon and
 * its address goes through VpnIp::parse. Both paths share parse_port, and a failure in either
 * yields an empty optional. Formatting writes the same bracket and scope layout that parsing
 * reads.
 */
#include "vez/domain/endpoint.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstdint>

#include "vez/domain/vpn_ip.hpp"

namespace vez {
namespace {

// The whole text must be one to five decimal digits from 0 to 65535. from_chars takes no sign or
// blank for an unsigned value, and the end check refuses trailing characters: "80x" stops at the
// x. Leading zeros pass, so "00080" gives 80.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<Endpoint> parse_socket_address(std::string_view text) {
  // The system's address parsers stop at a NUL: the whole text must be the address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // For "[::1]:80" the bracket is at 4, the colon at 5 and the port starts at 6. The size check
    // comes first so that text[close + 1] exists and the later substr(close + 2) can't start past
    // the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    unsigned long scope = 0;
    if (auto percent = inside.find('%'); percent != std::string_view::npos) {
      std::string_view digits = inside.substr(percent + 1);
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), scope);
      // Only a decimal scope of at most 32 bits passes, so an interface name as in "%eth0" is
      // refused.
      if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || scope > 0xffffffffUL) {
        return std::nullopt;
      }
      inside = inside.substr(0, percent);
    }
    auto address = boost::asio::ip::make_address_v6(std::string(inside), ec);
    auto port = parse_port(text.substr(close + 2));
    if (ec || !port) return std::nullopt;
    address.scope_id(static_cast<unsigned long>(scope));
    return Endpoint(address, *port);
  }
  // An IPv6 address without brackets fails here: "::1:80" splits into "::1" and "80", and "::1" is
  // no dotted quad.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = VpnIp::parse(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!address || !port) return std::nullopt;
  return Endpoint(address->address(), *port);
}

std::string format_socket_address(const Endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v4()) return fmt::format("{}:{}", address.to_v4().to_string(), endpoint.port());
  auto v6 = address.to_v6();
  unsigned long scope = v6.scope_id();
  // The scope is cleared on this copy because to_string would append its own form of it, possibly
  // an interface name, which the parser above refuses. Scope 3 is written as "[fe80::1%3]:443".
  v6.scope_id(0);
  if (scope != 0) return fmt::format("[{}%{}]:{}", v6.to_string(), scope, endpoint.port());
  return fmt::format("[{}]:{}", v6.to_string(), endpoint.port());
}

}  // namespace vez
