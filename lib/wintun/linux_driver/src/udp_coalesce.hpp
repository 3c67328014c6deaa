#pragma once
// Joining consecutive UDP/IPv4 datagrams of one flow, as packets are taken in, into one
// super-packet that the TUN device accepts with UDP segmentation offload: the kernel takes the
// run in one write and hands each datagram to its socket as before (or the run at once to a
// socket that asked for UDP_GRO).
//
// Only runs the kernel cuts back into the very same datagrams are joined (the inverse of
// udp_segments.hpp): every datagram is a valid UDP/IPv4 packet without IP options or fragments,
// with a correct IP header checksum in the form cutting writes (never 0xFFFF) and a correct UDP
// checksum (not 0, "no checksum", which cutting would fill in), carrying data; the datagrams agree
// in addresses, ports, TOS, the IPv4 flags byte and TTL, and each has the identification of the
// one before + 1; all but the last carry the same payload size, and the last no more than that.
// A run has at most kMostUdpSegments datagrams and stays within the 65535 bytes of an IPv4
// packet. Every other datagram stays a packet of its own, written as it came.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tcp_coalesce.hpp"

namespace vez::driver {

// The most datagrams in one run (what every kernel with the offload takes in one write).
inline constexpr std::size_t kMostUdpSegments = 64;

// Whether the packet is a UDP/IPv4 datagram that a datagram after it might join (a quick look).
bool is_joinable_udp(std::span<const std::uint8_t> packet);

// The flow a UDP/IPv4 datagram belongs to: its addresses and ports, as one number.
struct UdpFlow {
  std::uint64_t addresses = 0;
  std::uint32_t ports = 0;
  friend bool operator==(const UdpFlow&, const UdpFlow&) = default;
};
// The packet's flow; the packet must be one for which is_joinable_udp holds.
UdpFlow udp_flow(std::span<const std::uint8_t> packet);

// The number of packets, from `packets[first]` on, that make one run of datagrams (at least 1).
std::size_t coalescible_udp_run(std::span<const std::span<const std::uint8_t>> packets, std::size_t first);

// Writes the super-packet's headers for `packets[first, first + count)` (a run as found by
// `coalescible_udp_run`) into `out` (at least 28 bytes): the first datagram's headers with the
// run's total length in both, a fresh IP header checksum, and in the UDP checksum field the sum of
// the pseudo-header, which the device completes. The payloads follow the headers unchanged.
SuperPacketHeaders udp_super_packet_headers(std::span<const std::span<const std::uint8_t>> packets,
                                            std::size_t first, std::size_t count, std::span<std::uint8_t> out);

}  // namespace vez::driver
