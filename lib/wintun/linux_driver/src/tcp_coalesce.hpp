#pragma once
// Joining consecutive TCP/IPv4 segments of one stream, as packets are taken in, into one
// super-packet that the TUN device accepts with segmentation offload: the kernel then takes the
// run in one go (as after a network card's receive offload) instead of packet by packet.
//
// Only runs the kernel would cut back into the very same packets are joined (the inverse of
// tcp_segments.hpp): every segment is a valid TCP/IPv4 packet without IP options or fragments,
// with a correct IP and TCP checksum in the form cutting writes (0x0000, never 0xFFFF, where the
// sum leaves zero), carrying data, with ACK and no flag but PSH; the segments follow each other in
// sequence with identification + 1 each, and agree in every header field that cutting takes from
// the first segment: addresses, TOS, the IPv4 flags byte (reserved bit and DF), TTL, ports,
// acknowledgement, window, urgent pointer and TCP options; all but the last carry the same
// payload size (the segment size) and no PSH, and the last carries no more than that. A run stays
// within the 65535 bytes of an IPv4 packet. A packet that cannot be joined stays a packet of its
// own, written as it came, so the kernel treats it exactly as before (a bad checksum is still
// dropped there).
#include <cstddef>
#include <cstdint>
#include <span>

namespace vez::driver {

// Whether a packet after this one might join it in a run: a TCP/IPv4 segment with data, ACK and
// no other flag (without PSH, which ends a run). A quick look at the headers only: a packet for
// which this holds may still turn out not to be joinable.
bool may_be_joined_by_next(std::span<const std::uint8_t> packet);

// The number of packets, from `packets[first]` on, that make one run (at least 1).
std::size_t coalescible_run(std::span<const std::span<const std::uint8_t>> packets, std::size_t first);

// What the TUN device needs to know of a run of two or more segments (of a TCP stream here, of
// UDP datagrams in udp_coalesce.hpp).
struct SuperPacketHeaders {
  std::size_t length = 0;          // IPv4 + TCP (or UDP) headers, written into the caller's room
  std::uint16_t segment_size = 0;  // the payload of each segment but the last
  std::uint16_t checksum_start = 0;   // where the TCP (or UDP) header starts
  std::uint16_t checksum_offset = 16;  // the checksum within it
};

// The part of a super-packet's headers that TCP and UDP runs share: the first packet's `headers`
// bytes (an IPv4 header without options, then the transport's) written into `out`, with the run's
// total length and a fresh IP header checksum. Returns that total length.
std::size_t write_run_headers(std::span<const std::span<const std::uint8_t>> packets, std::size_t first,
                              std::size_t count, std::size_t headers, std::span<std::uint8_t> out);

// Writes the super-packet's headers for `packets[first, first + count)` (a run as found by
// `coalescible_run`) into `out` (at least 120 bytes): the first segment's headers with the run's
// total length, a fresh IP header checksum, the last segment's PSH, and in the TCP checksum field
// the sum of the pseudo-header, which the device completes. The payloads follow the headers
// unchanged, in order.
SuperPacketHeaders super_packet_headers(std::span<const std::span<const std::uint8_t>> packets, std::size_t first,
                                        std::size_t count, std::span<std::uint8_t> out);

}  // namespace vez::driver
