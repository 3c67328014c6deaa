/*
 * Cuts a UDP super-packet, IPv4 or IPv6, into complete datagrams. udp_headers_length has to accept
 * the packet first, and write_udp_segment relies on the length it returns. Each datagram starts as
 * a copy of the shared headers and its slice of payload; lengths and identification are then
 * corrected before the checksums that cover them are computed.
 */
#include "udp_segments.hpp"

#include <algorithm>
#include <cstring>

#include "network_order.hpp"
#include "tcp_segments.hpp"

namespace vez::driver {
namespace {

constexpr std::size_t kIpv6Header = 40;

}  // namespace

std::uint64_t udp_pseudo_header_sum(const std::uint8_t* ip, std::size_t udp_length) {
  return add_to_checksum(std::span<const std::uint8_t>(ip + 12, 8), 0) + kProtocolUdp + udp_length;
}

std::size_t udp_headers_length(std::span<const std::uint8_t> super) {
  // These 28 bytes cover the reads of bytes 6 and 9 below; the IPv6 branch asks for its 48 itself.
  if (super.size() < 20 + kUdpHeader) return 0;
  if ((super[0] >> 4) == 6) {
    // IPv6 with the UDP header right after the fixed header (the kernel's form for the offload).
    return super.size() >= kIpv6Header + kUdpHeader && super[6] == kProtocolUdp ? kIpv6Header + kUdpHeader : 0;
  }
  if ((super[0] >> 4) != 4 || super[9] != kProtocolUdp) return 0;
  const std::size_t ip_length = 4u * (super[0] & 0x0F);
  if (ip_length < 20 || super.size() < ip_length + kUdpHeader) return 0;
  return ip_length + kUdpHeader;
}

std::size_t write_udp_segment(std::span<const std::uint8_t> super, std::size_t headers, std::size_t segment_size,
                              std::size_t index, std::span<std::uint8_t> out) {
  const std::size_t payload = super.size() - headers;
  const std::size_t first = index * segment_size;
  // The index must be below segment_count, or the subtraction wraps. With 2500 bytes at 1200,
  // index 2 starts at 2400 and gets 100.
  const std::size_t length = std::min(segment_size, payload - first);
  std::uint8_t* p = out.data();
  std::memcpy(p, super.data(), headers);
  std::memcpy(p + headers, super.data() + headers + first, length);

  std::uint8_t* ip = p;
  // Holds for both versions, since the UDP header ends the headers: 48 - 8 = 40 for IPv6.
  const std::size_t ip_length = headers - kUdpHeader;
  std::uint8_t* udp = p + ip_length;
  const std::size_t total = headers + length;
  const std::size_t udp_total = total - ip_length;
  std::uint64_t pseudo_header = 0;
  if ((ip[0] >> 4) == 6) {
    // Payload length; the pseudo-header: addresses, UDP length and the next header.
    write16(ip + 4, static_cast<std::uint16_t>(udp_total));
    pseudo_header = add_to_checksum(std::span<const std::uint8_t>(ip + 8, 32), 0) + kProtocolUdp + udp_total;
  } else {
    write16(ip + 2, static_cast<std::uint16_t>(total));
    write16(ip + 4, static_cast<std::uint16_t>(read16(ip + 4) + index));
    write16(ip + 10, 0);
    write16(ip + 10, finish_checksum(add_to_checksum(std::span<const std::uint8_t>(ip, ip_length), 0)));
    pseudo_header = udp_pseudo_header_sum(ip, udp_total);
  }
  write16(udp + 4, static_cast<std::uint16_t>(udp_total));
  // Cleared so that the value copied from the super-packet does not count in the new sum.
  write16(udp + 6, 0);
  std::uint16_t checksum = finish_checksum(add_to_checksum(std::span<const std::uint8_t>(udp, udp_total), pseudo_header));
  if (checksum == 0) checksum = 0xFFFF;
  write16(udp + 6, checksum);
  return total;
}

}  // namespace vez::driver
