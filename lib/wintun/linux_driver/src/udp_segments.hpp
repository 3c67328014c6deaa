#pragma once
// Cutting a UDP super-packet, as a TUN device with UDP segmentation offload hands it over (a
// program that sent with UDP_SEGMENT), into the datagrams the kernel would have sent without the
// offload.
//
// A super-packet is one IP header (IPv4, or IPv6 without extension headers: the kernel offers the
// offload for both or for neither), one UDP header and a payload longer than one datagram's;
// `segment_size` is each datagram's payload (the last may be shorter). Datagram k carries the
// headers with: for IPv4 the total length of its own size, identification + k and a fresh header
// checksum, for IPv6 the payload length of its own size; the UDP length of its own size and a
// fresh UDP checksum (0xFFFF where the sum leaves zero, as 0 means "no checksum").
#include <cstddef>
#include <cstdint>
#include <span>

namespace vez::driver {

inline constexpr std::size_t kUdpHeader = 8;

// The sum of the UDP pseudo-header of the IPv4 packet at `ip` (addresses, protocol, UDP length).
std::uint64_t udp_pseudo_header_sum(const std::uint8_t* ip, std::size_t udp_length);

// The headers' length (IP + UDP) of a super-packet, or 0 when it is not a well-formed UDP/IPv4
// or UDP/IPv6 packet.
std::size_t udp_headers_length(std::span<const std::uint8_t> super);
// Writes datagram `index` into `out` (at least headers + segment_size bytes); its length. The
// number of datagrams is `segment_count` (tcp_segments.hpp) of the same super-packet.
std::size_t write_udp_segment(std::span<const std::uint8_t> super, std::size_t headers, std::size_t segment_size,
                              std::size_t index, std::span<std::uint8_t> out);

}  // namespace vez::driver
