#pragma once
// The hole-punching datagram and where punches go.
//
// A punch is the one byte 0x01, always sealed for the peer by the send use case (93 bytes on the
// wire: the 92 bytes of overhead and one byte). It opens the mappings of the NATs on the way out;
// when it reaches the peer, the peer learns this node's source endpoint from it. A copy to the
// IPv4 broadcast address on the same port reaches a peer on the same local network.
#include <array>
#include <cstdint>
#include <optional>

#include "vez/domain/endpoint.hpp"

namespace vez {

inline constexpr std::array<std::uint8_t, 1> punch_payload{0x01};

// 255.255.255.255 with the endpoint's port; for an IPv6 endpoint as well.
Endpoint broadcast_destination(const Endpoint& endpoint);

// The neighbouring ports of an unreached peer's endpoint that the keepalive task punches, in
// this order (0 is not among them).
inline constexpr std::array<std::int32_t, 30> port_prediction_offsets{
    -15, -14, -13, -12, -11, -10, -9, -8, -7, -6, -5, -4, -3, -2, -1,
    1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14, 15};

// `port` moved by `offset`, wrapping around the 16-bit port space; none when that gives port 0.
std::optional<std::uint16_t> predicted_port(std::uint16_t port, std::int32_t offset);

}  // namespace vez
