// The driver's cutting of TCP super-packets: each segment is the packet the kernel would have
// sent without the offload.
#include "tcp_segments.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "packet_bytes.hpp"

namespace vez::driver {
namespace {

using namespace test;

// A TCP/IPv4 super-packet with 12 bytes of TCP options and `payload` bytes of payload.
Bytes super_packet(std::size_t payload, std::uint8_t flags) {
  // The bytes start as zero, and the total length, the IPv4 checksum and the TCP checksum are left
  // so: correct values in a segment can only come from the cutting, not from a copy of these
  // headers.
  Bytes p(20 + 32 + payload);
  p[0] = 0x45;
  p[4] = 0x12;  // identification 0x1234
  p[5] = 0x34;
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 6;
  const std::uint8_t source[4] = {10, 77, 0, 1}, destination[4] = {10, 77, 0, 2};
  std::copy(source, source + 4, p.begin() + 12);
  std::copy(destination, destination + 4, p.begin() + 16);
  p[20] = 0x9C;  // ports 40000 -> 5201
  p[21] = 0x40;
  p[22] = 0x14;
  p[23] = 0x51;
  p[24] = 0xFF;  // sequence 0xFFFFF000: the segments' sequence numbers wrap
  p[25] = 0xFF;
  p[26] = 0xF0;
  p[27] = 0x00;
  p[32] = 8 << 4;  // data offset: 32 bytes
  p[33] = flags;
  for (std::size_t i = 40; i < 52; ++i) p[i] = 1;  // NOP options
  // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a payload cut at
  // the wrong place shows when the pieces are compared.
  for (std::size_t i = 0; i < payload; ++i) p[52 + i] = static_cast<std::uint8_t>(i * 7 + 3);
  return p;
}

TEST(TcpSegments, EachSegmentIsACompletePacketWithItsOwnLengthNumbersFlagsAndChecksums) {
  struct Case {
    const char* name;
    std::size_t payload;
    std::size_t segment_size;
    std::size_t segments;
  };
  // 4001 = 3 * 1328 + 17, so the fourth segment carries 17 bytes, an odd number whose last byte
  // the checksum has to pad.
  const Case cases[] = {
      {"even split", 3 * 1328, 1328, 3},
      {"shorter last segment, odd length", 4001, 1328, 4},
      {"small segments", 1000, 100, 10},
  };
  constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kCwr = 0x80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes super = super_packet(c.payload, kAck | kPsh | kFin | kCwr);
    const std::size_t headers = tcp_headers_length(super);
    ASSERT_EQ(headers, 52u);
    ASSERT_EQ(segment_count(super, headers, c.segment_size), c.segments);
    Bytes joined;
    for (std::size_t k = 0; k < c.segments; ++k) {
      // Room for a full segment; the length write_segment returns then trims the buffer, in the
      // 4001-byte case from 1380 bytes to 69 for the last one.
      Bytes out(headers + c.segment_size);
      out.resize(write_segment(super, headers, c.segment_size, k, out));
      const bool last = k + 1 == c.segments;
      EXPECT_EQ(out.size(), headers + (last ? c.payload - k * c.segment_size : c.segment_size));
      EXPECT_EQ(read16(out, 2), out.size()) << "IPv4 total length";
      EXPECT_EQ(read16(out, 4), 0x1234 + k) << "identification";
      // A header summed together with its stored checksum gives 0xFFFF, and the complement of that
      // is 0.
      EXPECT_EQ(reference_checksum(out, 0, 20), 0) << "IPv4 header checksum";
      EXPECT_EQ(read32(out, 24), static_cast<std::uint32_t>(0xFFFFF000u + k * c.segment_size)) << "sequence number";
      // CWR belongs on the first segment only, PSH and FIN on the last only, ACK on each: three
      // segments carry 0x90, 0x10 and 0x19.
      EXPECT_EQ(out[33], (last ? kAck | kPsh | kFin : kAck) | (k == 0 ? kCwr : 0)) << "flags";
      // The TCP checksum over the pseudo-header verifies.
      std::uint32_t pseudo = (10 << 8) + 77 + 0 + 1 + (10 << 8) + 77 + 0 + 2 + 6 + static_cast<std::uint32_t>(out.size() - 20);
      EXPECT_EQ(reference_checksum(out, 20, out.size(), pseudo), 0) << "TCP checksum";
      joined.insert(joined.end(), out.begin() + 52, out.end());
    }
    EXPECT_EQ(joined, Bytes(super.begin() + 52, super.end())) << "the payload, cut and put together again";
  }
}

TEST(TcpSegments, ChecksumLeftToTheDeviceIsFilledInOrRefusedOutsideThePacket) {
  // A UDP datagram whose checksum field holds the pseudo-header's sum, as the kernel leaves it.
  Bytes packet(28 + 37, 0);
  packet[0] = 0x45;
  packet[9] = 17;
  for (std::size_t i = 28; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i);
  packet[24] = 0;
  packet[25] = static_cast<std::uint8_t>(packet.size() - 20);
  // reference_checksum returns the complement of the sum, so ~ turns it back into the plain sum.
  // The addresses are zero here, which leaves 17 + 45 = 62, stored as 0x003E.
  const std::uint16_t pseudo = static_cast<std::uint16_t>(~reference_checksum(packet, 12, 20, 17 + 45u));
  packet[26] = static_cast<std::uint8_t>(pseudo >> 8);
  packet[27] = static_cast<std::uint8_t>(pseudo);
  ASSERT_TRUE(complete_checksum(packet, 20, 6));
  std::uint32_t sum = 17 + static_cast<std::uint32_t>(packet.size() - 20);
  for (std::size_t i = 12; i < 20; i += 2) sum += read16(packet, i);
  EXPECT_EQ(reference_checksum(packet, 20, packet.size(), sum), 0);
  // The field would lie at 60 + 6 = 66, past the 65 bytes of the packet; in the next call the
  // start itself is already outside.
  EXPECT_FALSE(complete_checksum(packet, 60, 6));
  EXPECT_FALSE(complete_checksum(packet, 70, 0));
  EXPECT_EQ(tcp_headers_length(packet), 0u) << "not TCP";
}

}  // namespace
}  // namespace vez::driver
