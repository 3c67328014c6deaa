#pragma once
// Cutting a TCP/IPv4 super-packet, as a TUN device with segmentation offload hands it over, into
// the packets the kernel would have sent without the offload, and completing a checksum that the
// kernel left for the device to fill in.
//
// A super-packet is one IPv4 header, one TCP header (with its options) and a payload longer than
// one segment; `segment_size` is the payload of each segment (the last may be shorter). Segment k
// carries the headers with: the IPv4 total length of its own size, identification + k, a fresh
// header checksum; the TCP sequence number + k * segment_size, FIN and PSH only on the last
// segment, CWR only on the first, and a fresh TCP checksum.
#include <cstddef>
#include <cstdint>
#include <span>

namespace vez::driver {

// The one's-complement sum of `bytes` (taken as big-endian 16-bit words) added to `sum`, unfolded.
std::uint64_t add_to_checksum(std::span<const std::uint8_t> bytes, std::uint64_t sum);
// The folded, complemented 16-bit checksum of a sum.
std::uint16_t finish_checksum(std::uint64_t sum);
// The sum of the TCP pseudo-header of the IPv4 packet at `ip` (addresses, protocol, TCP length).
std::uint64_t tcp_pseudo_header_sum(const std::uint8_t* ip, std::size_t tcp_length);

// Fills in the checksum at `start + offset` over the bytes from `start` to the end (the field holds
// the pseudo-header's sum, as the kernel leaves it). False when the positions lie outside.
bool complete_checksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset);

// The headers' length (IPv4 + TCP) of a super-packet, or 0 when it is not a well-formed
// TCP/IPv4 packet.
std::size_t tcp_headers_length(std::span<const std::uint8_t> super);
// How many segments it makes.
std::size_t segment_count(std::span<const std::uint8_t> super, std::size_t headers, std::size_t segment_size);
// Writes segment `index` into `out` (at least headers + segment_size bytes); its length.
std::size_t write_segment(std::span<const std::uint8_t> super, std::size_t headers, std::size_t segment_size,
                          std::size_t index, std::span<std::uint8_t> out);

}  // namespace vez::driver
