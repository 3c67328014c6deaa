#include "udp_coalesce.hpp"

#include <cstring>
#include <optional>

#include "network_order.hpp"
#include "tcp_segments.hpp"
#include "udp_segments.hpp"

namespace vez::driver {
namespace {


// A datagram that may take part in a run.
struct Datagram {
  const std::uint8_t* ip;
  std::size_t payload;
};

std::optional<Datagram> as_datagram(std::span<const std::uint8_t> packet) {
  const std::size_t size = packet.size();
  if (size <= kIpHeader + kUdpHeader) return std::nullopt;  // no payload
  const std::uint8_t* ip = packet.data();
  if (ip[0] != 0x45 || ip[9] != kProtocolUdp || read16(ip + 2) != size) return std::nullopt;
  if ((read16(ip + 6) & 0x3FFF) != 0) return std::nullopt;  // a fragment (MF or an offset)
  // The IP header checksum as cutting writes it: it checks, and is not 0xFFFF (the other form
  // of a zero that cutting never writes).
  if (read16(ip + 10) == 0xFFFF || finish_checksum(add_to_checksum(packet.first(kIpHeader), 0)) != 0)
    return std::nullopt;
  const std::uint8_t* udp = ip + kIpHeader;
  const std::size_t udp_length = size - kIpHeader;
  if (read16(udp + 4) != udp_length || read16(udp + 6) == 0) return std::nullopt;
  if (finish_checksum(add_to_checksum(packet.subspan(kIpHeader), udp_pseudo_header_sum(ip, udp_length))) != 0)
    return std::nullopt;
  return Datagram{ip, udp_length - kUdpHeader};
}

// Whether `next` may follow `last` in the run that `first` began.
bool follows(const Datagram& first, const Datagram& last, const Datagram& next, std::size_t run_length) {
  if (last.payload != first.payload || next.payload > first.payload) return false;
  if (run_length + next.payload > kLargestPacket) return false;
  // TOS, the flags byte, TTL, addresses and ports agree; the identification counts on.
  if (next.ip[1] != first.ip[1] || next.ip[6] != first.ip[6] || next.ip[8] != first.ip[8] ||
      std::memcmp(next.ip + 12, first.ip + 12, 12) != 0)
    return false;
  return read16(next.ip + 4) == static_cast<std::uint16_t>(read16(last.ip + 4) + 1);
}

}  // namespace

bool is_joinable_udp(std::span<const std::uint8_t> packet) {
  return packet.size() > kIpHeader + kUdpHeader && packet[0] == 0x45 && packet[9] == kProtocolUdp;
}

UdpFlow udp_flow(std::span<const std::uint8_t> packet) {
  UdpFlow flow;
  std::memcpy(&flow.addresses, packet.data() + 12, sizeof flow.addresses);
  std::memcpy(&flow.ports, packet.data() + kIpHeader, sizeof flow.ports);
  return flow;
}

std::size_t coalescible_udp_run(std::span<const std::span<const std::uint8_t>> packets, std::size_t first) {
  const auto start = as_datagram(packets[first]);
  if (!start) return 1;
  Datagram last = *start;
  std::size_t length = packets[first].size();
  std::size_t count = 1;
  while (first + count < packets.size() && count < kMostUdpSegments) {
    const auto next = as_datagram(packets[first + count]);
    if (!next || !follows(*start, last, *next, length)) break;
    last = *next;
    length += next->payload;
    ++count;
  }
  return count;
}

SuperPacketHeaders udp_super_packet_headers(std::span<const std::span<const std::uint8_t>> packets,
                                            std::size_t first, std::size_t count, std::span<std::uint8_t> out) {
  constexpr std::size_t headers = kIpHeader + kUdpHeader;
  const auto start = packets[first];
  const std::size_t total = write_run_headers(packets, first, count, headers, out);
  std::uint8_t* ip = out.data();
  std::uint8_t* udp = ip + kIpHeader;
  write16(udp + 4, static_cast<std::uint16_t>(total - kIpHeader));
  // Left for the device: the field holds the folded pseudo-header sum, not yet complemented.
  write16(udp + 6, static_cast<std::uint16_t>(~finish_checksum(udp_pseudo_header_sum(ip, total - kIpHeader))));
  return SuperPacketHeaders{headers, static_cast<std::uint16_t>(start.size() - headers),
                            static_cast<std::uint16_t>(kIpHeader), 6};
}

}  // namespace vez::driver
