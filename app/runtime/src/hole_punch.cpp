/*
 * Works out where hole punches go: the IPv4 broadcast address at a peer's port, or a port moved by
 * an offset.
 */
#include "vez/runtime/hole_punch.hpp"

#include <boost/asio/ip/address_v4.hpp>

namespace vez {

Endpoint broadcast_destination(const Endpoint& endpoint) {
  return Endpoint(boost::asio::ip::address_v4::broadcast(), endpoint.port());
}

std::optional<std::uint16_t> predicted_port(std::uint16_t port, std::int32_t offset) {
  // Wraps at 65536: 65530 plus 10 gives 4, and 5 minus 10 gives 65531.
  const auto moved = static_cast<std::uint16_t>((static_cast<std::int64_t>(port) + offset) & 0xFFFF);
  if (moved == 0) return std::nullopt;
  return moved;
}

}  // namespace vez
