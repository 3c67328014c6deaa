#pragma once
// Packets as byte vectors for the offload tests: header fields in network order and a plain,
// byte-by-byte RFC 1071 checksum written apart from the driver's, to check it against.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vez::driver::test {

using Bytes = std::vector<std::uint8_t>;

inline std::uint16_t read16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t read32(const Bytes& b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}
inline void write16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

inline std::uint16_t reference_checksum(const Bytes& bytes, std::size_t from, std::size_t to, std::uint32_t sum = 0) {
  for (std::size_t i = from; i + 1 < to; i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
  if ((to - from) % 2 == 1) sum += bytes[to - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// The pseudo-header sum of an IPv4 packet without options (addresses, its protocol, the length
// after the IP header).
inline std::uint32_t pseudo_sum(const Bytes& p) {
  std::uint32_t sum = p[9] + static_cast<std::uint32_t>(p.size() - 20);
  for (std::size_t i = 12; i < 20; i += 2) sum += read16(p, i);
  return sum;
}

inline std::vector<std::span<const std::uint8_t>> spans(const std::vector<Bytes>& packets) {
  return {packets.begin(), packets.end()};
}

// The runs a join function (`coalescible_run` or `coalescible_udp_run`) finds among the packets,
// from the first on, as their lengths; 0 for a run of none, which no join may give.
template <class Join>
std::vector<std::size_t> runs_found(const std::vector<Bytes>& packets, Join join) {
  const auto views = spans(packets);
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < views.size();) {
    const std::size_t count = join(views, i);
    found.push_back(count);
    if (count == 0) break;
    i += count;
  }
  return found;
}

}  // namespace vez::driver::test
