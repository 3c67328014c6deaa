#pragma once
// The local IPv4 address of the interface that carries the IPv4 default route.
//
// On Linux the interface is the one of the first row of the kernel's IPv4 route table whose
// destination is 0.0.0.0, read for the network namespace of the calling thread; on Windows it is
// the system's best route towards 0.0.0.0. The address is the source address the system gives for
// that route, else the first IPv4 address in the interface's address list. Failure: a text that says what is missing.
#include <boost/asio/ip/address_v4.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace vez::platform {

std::expected<boost::asio::ip::address_v4, std::string> default_route_local_address();

// The interface of the first default-route row of a route table in the kernel's text layout
// (/proc/net/route: a header line, then one row per route, fields separated by blanks: Iface,
// Destination in hexadecimal, ...). Nothing when no row has destination 0.0.0.0.
std::expected<std::string, std::string> default_route_interface(std::string_view route_table);

}  // namespace vez::platform
