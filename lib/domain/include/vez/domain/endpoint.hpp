#pragma once
// A socket address: an IP address (IPv4 or IPv6) and a UDP port.
#include <boost/asio/ip/udp.hpp>

namespace vez {

using Endpoint = boost::asio::ip::udp::endpoint;

}  // namespace vez
