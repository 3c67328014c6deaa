/*
 * Computes Internet checksums and cuts one TCP/IPv4 super-packet into segments. A sum travels
 * through add_to_checksum as an unfolded 64-bit value, so pseudo-header and segment can be
 * chained, and finish_checksum folds and complements it once at the end. For cutting,
 * tcp_headers_length has to accept the packet first; segment_count then gives the range of
 * indices, and write_segment relies on both without checking again. No state is kept between
 * calls.
 */
#include "tcp_segments.hpp"

#include <algorithm>
#include <cstring>

#include "network_order.hpp"

namespace vez::driver {
namespace {

constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kCwr = 0x80;

}  // namespace

// When sums are chained, only the last span may have an odd length, because an odd final byte
// counts as the high half of a zero-padded word: 12 34 56 adds 0x1234 + 0x5600 = 0x6834.
std::uint64_t add_to_checksum(std::span<const std::uint8_t> bytes, std::uint64_t sum) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  // Eight bytes at a time: the sum of big-endian words is the byte-swapped sum of the native ones.
  std::uint64_t wide = 0;
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t before = wide;
    wide += word;
    wide += wide < before;  // end-around carry
    p += 8;
    n -= 8;
  }
  // Fold the wide sum to 16 bits in native order, then swap to big-endian.
  std::uint64_t folded = (wide & 0xFFFFFFFF) + (wide >> 32);
  // Adding two 32-bit halves can take 33 bits. The first fold leaves at most 0x2FFFD, the second
  // at most 0x10000, and only the third is sure to fit the 16 bits taken below.
  folded = (folded & 0xFFFF) + (folded >> 16);
  folded = (folded & 0xFFFF) + (folded >> 16);
  folded = (folded & 0xFFFF) + (folded >> 16);
  sum += static_cast<std::uint16_t>((folded >> 8) | ((folded & 0xFF) << 8));
  while (n >= 2) {
    sum += read16(p);
    p += 2;
    n -= 2;
  }
  if (n == 1) sum += static_cast<std::uint64_t>(p[0]) << 8;
  return sum;
}

std::uint16_t finish_checksum(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Over data that already holds its correct checksum the sum folds to 0xFFFF, so the result is 0;
  // as_datagram verifies packets this way.
  return static_cast<std::uint16_t>(~sum);
}

std::uint64_t tcp_pseudo_header_sum(const std::uint8_t* ip, std::size_t tcp_length) {
  return add_to_checksum(std::span<const std::uint8_t>(ip + 12, 8), 0) + kProtocolTcp + tcp_length;
}

bool complete_checksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset) {
  // Testing start first keeps the subtraction from wrapping.
  if (start >= packet.size() || offset + 2 > packet.size() - start) return false;
  // The field is summed as it stands, not cleared, because the pseudo-header's share is already in
  // it.
  std::uint16_t checksum = finish_checksum(add_to_checksum(packet.subspan(start), 0));
  if (checksum == 0) checksum = 0xFFFF;  // the same in one's complement, and never "no checksum" for UDP
  write16(packet.data() + start + offset, checksum);
  return true;
}

std::size_t tcp_headers_length(std::span<const std::uint8_t> super) {
  if (super.size() < 40 || (super[0] >> 4) != 4 || super[9] != kProtocolTcp) return 0;
  const std::size_t ip_length = 4u * (super[0] & 0x0F);
  if (ip_length < 20 || super.size() < ip_length + 20) return 0;
  // The upper four bits count 32-bit words: 0x80 gives 8 words, 32 bytes.
  const std::size_t tcp_length = 4u * (super[ip_length + 12] >> 4);
  if (tcp_length < 20 || super.size() < ip_length + tcp_length) return 0;
  return ip_length + tcp_length;
}

std::size_t segment_count(std::span<const std::uint8_t> super, std::size_t headers, std::size_t segment_size) {
  if (segment_size == 0 || super.size() <= headers) return 0;
  // Rounds up: 3000 payload bytes at 1400 each give (3000 + 1399) / 1400 = 3.
  return (super.size() - headers + segment_size - 1) / segment_size;
}

std::size_t write_segment(std::span<const std::uint8_t> super, std::size_t headers, std::size_t segment_size,
                          std::size_t index, std::span<std::uint8_t> out) {
  const std::size_t payload = super.size() - headers;
  const std::size_t first = index * segment_size;
  // The index must be below segment_count, or this subtraction wraps. With 3000 bytes at 1400,
  // index 2 starts at 2800 and gets 200.
  const std::size_t length = std::min(segment_size, payload - first);
  const std::size_t count = segment_count(super, headers, segment_size);
  std::uint8_t* p = out.data();
  std::memcpy(p, super.data(), headers);
  std::memcpy(p + headers, super.data() + headers + first, length);

  const std::size_t ip_length = 4u * (p[0] & 0x0F);
  std::uint8_t* ip = p;
  std::uint8_t* tcp = p + ip_length;
  const std::size_t total = headers + length;
  write16(ip + 2, static_cast<std::uint16_t>(total));
  write16(ip + 4, static_cast<std::uint16_t>(read16(ip + 4) + index));
  write16(ip + 10, 0);
  write16(ip + 10, finish_checksum(add_to_checksum(std::span<const std::uint8_t>(ip, ip_length), 0)));

  std::uint32_t sequence;
  std::memcpy(&sequence, tcp + 4, sizeof sequence);
  // The 32-bit addition wraps past zero, as TCP sequence numbers do.
  sequence = __builtin_bswap32(__builtin_bswap32(sequence) + static_cast<std::uint32_t>(first));
  std::memcpy(tcp + 4, &sequence, sizeof sequence);
  if (index + 1 != count) tcp[13] &= static_cast<std::uint8_t>(~(kFin | kPsh));
  if (index != 0) tcp[13] &= static_cast<std::uint8_t>(~kCwr);

  // TCP checksum over the pseudo-header (addresses, protocol, TCP length) and the segment.
  const std::size_t tcp_total = total - ip_length;
  write16(tcp + 16, 0);
  const std::uint64_t sum =
      add_to_checksum(std::span<const std::uint8_t>(tcp, tcp_total), tcp_pseudo_header_sum(ip, tcp_total));
  write16(tcp + 16, finish_checksum(sum));
  return total;
}

}  // namespace vez::driver
