#pragma once
// Name resolution of relay addresses ("host:port", an IPv6 literal in brackets): the first IPv4
// address that the system's resolver lists, else its first address, else nothing. A text without
// a port, or one that does not resolve, gives nothing; the reason is dropped.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "vez/domain/endpoint.hpp"

namespace vez {

boost::asio::awaitable<std::optional<Endpoint>> resolve_prefer_ipv4(std::string host_and_port);

// The choice among resolved addresses: the first IPv4 one, else the first one.
std::optional<Endpoint> prefer_ipv4(const std::vector<Endpoint>& addresses);

}  // namespace vez
