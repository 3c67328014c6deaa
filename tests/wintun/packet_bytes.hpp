#pragma once
// Packets as byte vectors for the offload tests: header fields in network order and a plain,
// byte-by-byte RFC 1071 checksum written apart from the driver's, to check it against.
#include <cstddef>
#include <cstdint>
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

}  // namespace vez::driver::test
