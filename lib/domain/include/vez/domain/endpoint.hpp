#pragma once
// A socket address: an IP address (IPv4 or IPv6) and a UDP port, and its text form.
#include <boost/asio/ip/udp.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vez {

using Endpoint = boost::asio::ip::udp::endpoint;

// "a.b.c.d:port" or "[v6]:port" (a numeric scope id as "%n" inside the brackets); the whole text
// or nothing (a NUL, a blank or anything after the port makes it no address).
std::optional<Endpoint> parse_socket_address(std::string_view text);
std::string format_socket_address(const Endpoint& endpoint);

}  // namespace vez
