// The driver library's segmentation offload, TCP and UDP, both ways, from arbitrary packets.
//
// Input: a mode byte, then
//   mode 0, cutting: segment size (2 bytes), checksum start (2), checksum offset (2), a flag byte
//     (bit 0: complete the checksum first, as for a packet whose checksum the kernel left to us),
//     then the super-packet as read from the device (TCP or UDP by the IPv4 protocol field; UDP
//     for IPv6);
//   mode 1, joining packets as sent: a flag byte (bit 0: give each packet correct checksums),
//     then packets, each a 2-byte length and its bytes;
//   mode 2, joining a stream: a segment count (1 byte), the segment size (2), the last segment's
//     size (2), the number of changes (1) and the changes (segment, header offset, XOR value,
//     one byte each), then the first segment's IPv4 and TCP headers; the harness writes the
//     stream's segments from them (identification and sequence counting on, PSH on the last),
//     applies the changes and gives every segment correct checksums again; with the protocol
//     field odd, a UDP flow's datagrams instead (IPv4 and UDP headers, identification counting
//     on).
//
// Cutting gives segments that are each a well-formed packet with correct checksums and together
// carry the super-packet's payload in order. Joining, as the device writer does (a TCP run, else
// a UDP run), takes only runs that cutting gives back as the very packets that were joined, byte
// for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "tcp_coalesce.hpp"
#include "tcp_segments.hpp"
#include "udp_coalesce.hpp"
#include "udp_segments.hpp"

using namespace vez;
using namespace vez::driver;
using fuzz::check;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kLargestPacket = 65535;

std::uint16_t read16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }
std::uint32_t read32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
         static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}
void write16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}
void write32(std::uint8_t* at, std::uint32_t v) {
  write16(at, static_cast<std::uint16_t>(v >> 16));
  write16(at + 2, static_cast<std::uint16_t>(v));
}

// A plain RFC 1071 sum, written apart from the driver's.
std::uint16_t reference_checksum(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (bytes.size() % 2 == 1) sum += static_cast<std::uint32_t>(bytes.back()) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::uint32_t pseudo_sum(std::span<const std::uint8_t> packet, std::size_t ip_length) {
  std::uint32_t sum = packet[9] + static_cast<std::uint32_t>(packet.size() - ip_length);
  for (std::size_t i = 12; i < 20; i += 2) sum += read16(&packet[i]);
  return sum;
}

bool ip_checksum_ok(std::span<const std::uint8_t> p, std::size_t ip_length) {
  return reference_checksum(p.first(ip_length)) == 0;
}
// The TCP or UDP checksum (over the pseudo-header of the packet's own protocol).
bool transport_checksum_ok(std::span<const std::uint8_t> p, std::size_t ip_length) {
  return reference_checksum(p.subspan(ip_length), pseudo_sum(p, ip_length)) == 0;
}

// Gives a TCP/IPv4 packet correct checksums (when its headers leave room for them); a UDP/IPv4
// packet its lengths too, and 0xFFFF for a zero sum.
void fix_checksums(Bytes& p) {
  if (p.size() < 20) return;
  const std::size_t ip_length = 4u * (p[0] & 0x0F);
  const bool udp = p[9] == 17;
  if (ip_length < 20 || p.size() < ip_length + (udp ? 8 : 20) || p.size() > kLargestPacket) return;
  const std::size_t field = ip_length + (udp ? 6 : 16);
  if (udp) {
    write16(&p[2], static_cast<std::uint16_t>(p.size()));
    write16(&p[ip_length + 4], static_cast<std::uint16_t>(p.size() - ip_length));
  }
  write16(&p[10], 0);
  write16(&p[10], reference_checksum(std::span(p).first(ip_length)));
  write16(&p[field], 0);
  const std::uint16_t sum = reference_checksum(std::span(p).subspan(ip_length), pseudo_sum(p, ip_length));
  write16(&p[field], udp && sum == 0 ? 0xFFFF : sum);
}

bool is_ipv6(std::span<const std::uint8_t> super) { return !super.empty() && (super[0] >> 4) == 6; }
// UDP/IPv4 by its protocol field; anything IPv6 goes to UDP cutting (TCP segmentation is IPv4 only).
bool is_udp(std::span<const std::uint8_t> super) { return is_ipv6(super) || (super.size() >= 20 && super[9] == 17); }

// The UDP checksum of an IPv6 datagram without extension headers checks.
bool udp6_checksum_ok(std::span<const std::uint8_t> p) {
  std::uint32_t sum = 17 + static_cast<std::uint32_t>(p.size() - 40);
  for (std::size_t i = 8; i < 40; i += 2) sum += read16(&p[i]);
  return reference_checksum(p.subspan(40), sum) == 0;
}

std::size_t headers_length(std::span<const std::uint8_t> super) {
  return is_udp(super) ? udp_headers_length(super) : tcp_headers_length(super);
}

// The packets that cutting `super` gives, each in a buffer of exactly the room the driver gets.
std::vector<Bytes> cut(std::span<const std::uint8_t> super, std::size_t segment_size) {
  const std::size_t headers = headers_length(super);
  std::vector<Bytes> segments;
  if (headers == 0) return segments;
  const std::size_t count = segment_count(super, headers, segment_size);
  for (std::size_t k = 0; k < count; ++k) {
    Bytes out(std::min(headers + segment_size, kLargestPacket));
    out.resize(is_udp(super) ? write_udp_segment(super, headers, segment_size, k, out)
                             : write_segment(super, headers, segment_size, k, out));
    segments.push_back(std::move(out));
  }
  return segments;
}

void cutting(std::span<const std::uint8_t> input) {
  if (input.size() < 7) return;
  const std::uint16_t segment_size = read16(&input[0]);
  const std::uint16_t start = read16(&input[2]);
  const std::uint16_t offset = read16(&input[4]);
  const bool complete = (input[6] & 1) != 0;
  Bytes super(input.begin() + 7, input.end());
  if (super.size() > kLargestPacket) return;
  if (complete && !complete_checksum(super, start, offset)) return;  // a checksum out of place: dropped

  const std::size_t headers = headers_length(super);
  if (headers == 0 || segment_count(super, headers, segment_size) == 0) return;
  const bool ipv6 = is_ipv6(super);
  const std::size_t ip_length = ipv6 ? 40 : 4u * (super[0] & 0x0F);
  const bool udp = is_udp(super);
  const std::vector<Bytes> segments = cut(super, segment_size);
  Bytes payload;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const Bytes& s = segments[k];
    check(s.size() > headers && s.size() <= headers + segment_size, "a segment is headers and up to one segment size");
    check(std::equal(s.begin() + headers, s.end(), super.begin() + headers + payload.size()),
          "the segments carry the payload in order");
    payload.insert(payload.end(), s.begin() + headers, s.end());
    if (ipv6) {
      check(read16(&s[4]) == s.size() - 40, "a datagram's IPv6 payload length is its own");
      check(std::equal(s.begin(), s.begin() + 4, super.begin()) && std::equal(s.begin() + 6, s.begin() + 40, super.begin() + 6),
            "the rest of the IPv6 header is the super-packet's");
      check(read16(&s[44]) == s.size() - 40, "a datagram's UDP length is its own");
      check(read16(&s[46]) != 0 && udp6_checksum_ok(s), "every datagram has a correct UDP checksum");
      continue;
    }
    check(read16(&s[2]) == s.size(), "a segment's total length is its own");
    check(read16(&s[4]) == static_cast<std::uint16_t>(read16(&super[4]) + k), "the identification counts on");
    if (udp) {
      check(read16(&s[ip_length + 4]) == s.size() - ip_length, "a datagram's UDP length is its own");
      check(read16(&s[ip_length + 6]) != 0, "every datagram has a UDP checksum");
    } else {
      check(read32(&s[ip_length + 4]) == read32(&super[ip_length + 4]) + static_cast<std::uint32_t>(k * segment_size),
            "the sequence number counts on by the segment size");
      const std::uint8_t flags = s[ip_length + 13];
      if (k + 1 < segments.size()) check((flags & 0x09) == 0, "FIN and PSH only on the last segment");
      if (k > 0) check((flags & 0x80) == 0, "CWR only on the first segment");
    }
    check(ip_checksum_ok(s, ip_length) && transport_checksum_ok(s, ip_length), "every segment has correct checksums");
  }
  check(payload.size() == super.size() - headers, "the segments carry the whole payload");
}

// The device writer's walk over packets sent (a TCP run, else a UDP run): each run joined is cut
// again and compared.
void joining(const std::vector<Bytes>& packets) {
  std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
  for (std::size_t i = 0; i < spans.size();) {
    std::size_t count = coalescible_run(spans, i);
    bool udp = false;
    if (count == 1) {
      count = coalescible_udp_run(spans, i);
      udp = true;
    }
    check(count >= 1 && i + count <= spans.size(), "a run is one packet or more of those sent");
    if (udp) check(count <= kMostUdpSegments, "a UDP run has at most the most segments the kernel takes");
    if (count >= 2) {
      Bytes super(128);
      const SuperPacketHeaders h = udp ? udp_super_packet_headers(spans, i, count, super)
                                       : super_packet_headers(spans, i, count, super);
      super.resize(h.length);
      for (std::size_t k = i; k < i + count; ++k) super.insert(super.end(), spans[k].begin() + h.length, spans[k].end());
      check(super.size() <= kLargestPacket && read16(&super[2]) == super.size(), "a super-packet is one IPv4 packet");
      check(h.segment_size == spans[i].size() - h.length, "the segment size is the first segment's payload");
      check(complete_checksum(super, h.checksum_start, h.checksum_offset), "the device can complete the checksum");
      const std::vector<Bytes> again = cut(super, h.segment_size);
      check(again.size() == count, "cutting gives back as many packets as were joined");
      for (std::size_t k = 0; k < count; ++k) {
        check(again[k] == packets[i + k], "cutting gives back the very packets that were joined");
      }
    }
    i += count;
  }
}

void raw_packets(std::span<const std::uint8_t> input) {
  if (input.empty()) return;
  const bool fix = (input[0] & 1) != 0;
  input = input.subspan(1);
  std::vector<Bytes> packets;
  while (input.size() >= 2 && packets.size() < 64) {
    const std::size_t length = std::min<std::size_t>(read16(input.data()), input.size() - 2);
    Bytes packet(input.begin() + 2, input.begin() + 2 + static_cast<std::ptrdiff_t>(length));
    if (fix) fix_checksums(packet);
    packets.push_back(std::move(packet));
    input = input.subspan(2 + length);
  }
  joining(packets);
}

// A UDP flow's datagrams from the first one's headers, changed, with correct checksums again.
void datagram_flow(std::span<const std::uint8_t> headers, std::size_t count, std::size_t size, std::size_t last_size,
                   std::span<const std::uint8_t> change_bytes) {
  constexpr std::size_t header_length = 28;
  std::vector<Bytes> packets;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t payload = k + 1 == count ? last_size : size;
    Bytes p(headers.begin(), headers.begin() + header_length);
    p[0] = 0x45;
    p[9] = 17;
    p.resize(header_length + payload);
    write16(&p[4], static_cast<std::uint16_t>(read16(&headers[4]) + k));
    for (std::size_t b = 0; b < payload; ++b) p[header_length + b] = static_cast<std::uint8_t>((k * 131 + b * 7) ^ headers[b % 40]);
    fix_checksums(p);
    packets.push_back(std::move(p));
  }
  for (std::size_t c = 0; c + 2 < change_bytes.size(); c += 3) {
    Bytes& p = packets[change_bytes[c] % count];
    p[change_bytes[c + 1] % header_length] ^= change_bytes[c + 2];
    if (change_bytes[c + 2] % 4 != 0) fix_checksums(p);  // mostly made right again
  }
  joining(packets);
}

void stream(std::span<const std::uint8_t> input) {
  if (input.size() < 6) return;
  const std::size_t count = 1 + input[0] % 48;
  const std::size_t size = 1 + read16(&input[1]) % 1500;
  const std::size_t last_size = 1 + read16(&input[3]) % size;
  const std::size_t changes = input[5] % 8;
  if (input.size() < 6 + 3 * changes) return;
  const auto change_bytes = input.subspan(6, 3 * changes);
  const auto headers = input.subspan(6 + 3 * changes);
  if (headers.size() < 40) return;
  if (headers[9] % 2 == 1) {
    datagram_flow(headers, count, size, last_size, change_bytes);
    return;
  }
  const std::size_t tcp_length = std::max<std::size_t>(20, 4u * (headers[32] >> 4));
  if (headers.size() < 20 + tcp_length) return;
  const std::size_t header_length = 20 + tcp_length;

  std::vector<Bytes> packets;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t payload = k + 1 == count ? last_size : size;
    Bytes p(headers.begin(), headers.begin() + static_cast<std::ptrdiff_t>(header_length));
    p[0] = 0x45;
    p[9] = 6;
    p[32] = static_cast<std::uint8_t>((tcp_length / 4) << 4 | (p[32] & 0x0F));
    write16(&p[2], static_cast<std::uint16_t>(header_length + payload));
    write16(&p[4], static_cast<std::uint16_t>(read16(&headers[4]) + k));
    write32(&p[24], read32(&headers[24]) + static_cast<std::uint32_t>(k * size));
    p[33] = static_cast<std::uint8_t>(0x10 | (k + 1 == count ? 0x08 : 0));
    for (std::size_t b = 0; b < payload; ++b) p.push_back(static_cast<std::uint8_t>((k * 131 + b * 7) ^ headers[b % header_length]));
    packets.push_back(std::move(p));
  }
  for (std::size_t c = 0; c < changes; ++c) {
    Bytes& p = packets[change_bytes[3 * c] % count];
    p[change_bytes[3 * c + 1] % header_length] ^= change_bytes[3 * c + 2];
  }
  for (Bytes& p : packets) fix_checksums(p);
  joining(packets);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: cutting(rest); break;
    case 1: raw_packets(rest); break;
    case 2: stream(rest); break;
  }
  return 0;
}
