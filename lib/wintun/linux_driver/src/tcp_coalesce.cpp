#include "tcp_coalesce.hpp"

#include <cstring>
#include <optional>

#include "network_order.hpp"
#include "tcp_segments.hpp"

namespace vez::driver {
namespace {

constexpr std::uint8_t kAck = 0x10;

// A packet that may take part in a run.
struct Segment {
  const std::uint8_t* ip;
  const std::uint8_t* tcp;
  std::size_t headers;  // IP + TCP
  std::size_t payload;
  std::uint8_t flags;
};

// Whether the checksum field at `field` holds the value that cutting writes there: the sum over
// `bytes` (the field included) checks, and the field is not 0xFFFF. One's complement has two
// forms of zero, so 0xFFFF checks wherever 0x0000 is due; cutting always writes 0x0000 (the
// complement of a sum that is never zero here, as the version byte or the protocol is in it).
bool holds_written_checksum(std::span<const std::uint8_t> bytes, std::uint64_t sum, const std::uint8_t* field) {
  return read16(field) != 0xFFFF && finish_checksum(add_to_checksum(bytes, sum)) == 0;
}

std::optional<Segment> as_segment(std::span<const std::uint8_t> packet) {
  const std::size_t size = packet.size();
  if (size < kIpHeader + 20) return std::nullopt;
  const std::uint8_t* ip = packet.data();
  if (ip[0] != 0x45 || ip[9] != kProtocolTcp || read16(ip + 2) != size) return std::nullopt;
  if ((read16(ip + 6) & 0x3FFF) != 0) return std::nullopt;  // a fragment (MF or an offset)
  if (!holds_written_checksum(packet.first(kIpHeader), 0, ip + 10)) return std::nullopt;
  const std::uint8_t* tcp = ip + kIpHeader;
  const std::size_t tcp_header = 4u * (tcp[12] >> 4);
  if (tcp_header < 20 || kIpHeader + tcp_header >= size) return std::nullopt;  // no payload
  const std::uint8_t flags = tcp[13];
  if ((flags & ~kPsh) != kAck || (tcp[12] & 0x0F) != 0) return std::nullopt;
  const std::size_t tcp_length = size - kIpHeader;
  if (!holds_written_checksum(packet.subspan(kIpHeader), tcp_pseudo_header_sum(ip, tcp_length), tcp + 16))
    return std::nullopt;
  return Segment{ip, tcp, kIpHeader + tcp_header, size - kIpHeader - tcp_header, flags};
}

// Whether `next` may follow `last` in the run that `first` began.
bool follows(const Segment& first, const Segment& last, const Segment& next, std::size_t run_length) {
  if ((last.flags & kPsh) != 0 || last.payload != first.payload || next.payload > first.payload) return false;
  if (run_length + next.payload > kLargestPacket) return false;
  if (next.headers != first.headers) return false;
  // IP: TOS, the whole flags byte (the reserved bit and DF; no segment is a fragment), TTL and
  // addresses agree; the identification counts on. Cutting takes all of them from the first.
  if (next.ip[1] != first.ip[1] || next.ip[6] != first.ip[6] || next.ip[8] != first.ip[8] ||
      std::memcmp(next.ip + 12, first.ip + 12, 8) != 0)
    return false;
  if (read16(next.ip + 4) != static_cast<std::uint16_t>(read16(last.ip + 4) + 1)) return false;
  // TCP: ports, acknowledgement, window, urgent pointer and options agree; the sequence counts on.
  if (std::memcmp(next.tcp, first.tcp, 4) != 0 || std::memcmp(next.tcp + 8, first.tcp + 8, 4) != 0 ||
      std::memcmp(next.tcp + 14, first.tcp + 14, 2) != 0 || std::memcmp(next.tcp + 18, first.tcp + 18, 2) != 0 ||
      std::memcmp(next.tcp + 20, first.tcp + 20, first.headers - kIpHeader - 20) != 0)
    return false;
  return read32(next.tcp + 4) == read32(last.tcp + 4) + static_cast<std::uint32_t>(last.payload);
}

}  // namespace

bool may_be_joined_by_next(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIpHeader + 20 || packet[0] != 0x45 || packet[9] != kProtocolTcp) return false;
  const std::size_t tcp_header = 4u * (packet[kIpHeader + 12] >> 4);
  return packet[kIpHeader + 13] == kAck && kIpHeader + tcp_header < packet.size();
}

std::size_t coalescible_run(std::span<const std::span<const std::uint8_t>> packets, std::size_t first) {
  const auto start = as_segment(packets[first]);
  if (!start) return 1;
  Segment last = *start;
  std::size_t length = packets[first].size();
  std::size_t count = 1;
  while (first + count < packets.size()) {
    const auto next = as_segment(packets[first + count]);
    if (!next || !follows(*start, last, *next, length)) break;
    last = *next;
    length += next->payload;
    ++count;
  }
  return count;
}

std::size_t write_run_headers(std::span<const std::span<const std::uint8_t>> packets, std::size_t first,
                              std::size_t count, std::size_t headers, std::span<std::uint8_t> out) {
  std::size_t total = headers;
  for (std::size_t i = first; i < first + count; ++i) total += packets[i].size() - headers;
  std::uint8_t* ip = out.data();
  std::memcpy(ip, packets[first].data(), headers);
  write16(ip + 2, static_cast<std::uint16_t>(total));
  write16(ip + 10, 0);
  write16(ip + 10, finish_checksum(add_to_checksum(std::span<const std::uint8_t>(ip, kIpHeader), 0)));
  return total;
}

SuperPacketHeaders super_packet_headers(std::span<const std::span<const std::uint8_t>> packets, std::size_t first,
                                        std::size_t count, std::span<std::uint8_t> out) {
  const auto start = packets[first];
  const std::size_t tcp_header = 4u * (start[kIpHeader + 12] >> 4);
  const std::size_t headers = kIpHeader + tcp_header;
  const std::size_t total = write_run_headers(packets, first, count, headers, out);
  std::uint8_t* ip = out.data();
  std::uint8_t* tcp = ip + kIpHeader;
  tcp[13] = packets[first + count - 1][kIpHeader + 13];  // the last segment's flags (PSH)
  // Left for the device: the field holds the folded pseudo-header sum, not yet complemented.
  write16(tcp + 16, static_cast<std::uint16_t>(~finish_checksum(tcp_pseudo_header_sum(ip, total - kIpHeader))));
  return SuperPacketHeaders{headers, static_cast<std::uint16_t>(start.size() - headers),
                            static_cast<std::uint16_t>(kIpHeader), 16};
}

}  // namespace vez::driver
