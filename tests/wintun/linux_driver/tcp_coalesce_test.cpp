// The driver's joining of TCP segments into super-packets: only runs that the kernel cuts back
// into the very same packets are joined, and everything else stays a packet of its own.
#include "tcp_coalesce.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <vector>

#include "packet_bytes.hpp"
#include "tcp_segments.hpp"

namespace vez::driver {
namespace {

using namespace test;
constexpr std::size_t kTcpHeaders = 20 + 32;  // IPv4 without options, TCP with 12 bytes of options
constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01;

// Gives a changed segment correct checksums again.
void fix_checksums(Bytes& p) {
  write16(p, 10, 0);
  write16(p, 10, reference_checksum(p, 0, 20));
  write16(p, 36, 0);
  write16(p, 36, reference_checksum(p, 20, p.size(), pseudo_sum(p)));
}

// The value that makes the one's-complement sum of the words from `from` to `to` (the word at
// `word` replaced by it, `sum` added) fold to 0xFFFF, so that the checksum due over them is 0x0000.
std::uint16_t word_for_zero_checksum(const Bytes& p, std::size_t word, std::size_t from, std::size_t to,
                                     std::uint32_t sum = 0) {
  Bytes without = p;
  write16(without, word, 0);
  const std::uint32_t folded = static_cast<std::uint16_t>(~reference_checksum(without, from, to, sum));
  return static_cast<std::uint16_t>((0xFFFF - folded) % 0xFFFF);
}

// Changes the first two payload bytes so that the TCP checksum due is 0x0000, and writes it in its
// other form, 0xFFFF, which checks just as well.
void tcp_checksum_as_ffff(Bytes& p, std::size_t headers) {
  write16(p, 36, 0);
  write16(p, headers, word_for_zero_checksum(p, headers, 20, p.size(), pseudo_sum(p)));
  write16(p, 36, 0xFFFF);
}

// The segments the kernel makes of a stream's super-packet: `count` segments of `size` bytes (the
// last `last_size` when given), PSH on the last, identification from 0x1234, sequence from
// 0xFFFFF000 (it wraps).
std::vector<Bytes> stream(std::size_t count, std::size_t size, std::size_t last_size = 0,
                          std::uint16_t identification = 0x1234) {
  if (last_size == 0) last_size = size;
  const std::size_t payload = (count - 1) * size + last_size;
  Bytes super(kTcpHeaders + payload);
  super[0] = 0x45;
  write16(super, 4, identification);
  super[6] = 0x40;  // DF
  super[8] = 64;
  super[9] = 6;
  const std::uint8_t addresses[8] = {10, 77, 0, 1, 10, 77, 0, 2};
  std::copy(addresses, addresses + 8, super.begin() + 12);
  write16(super, 20, 40000);
  write16(super, 22, 5201);
  write16(super, 24, 0xFFFF);
  write16(super, 26, 0xF000);
  write16(super, 28, 0x0102);  // acknowledgement
  write16(super, 30, 0x0304);
  super[32] = 8 << 4;
  super[33] = kAck | kPsh;
  write16(super, 34, 501);  // window
  super[40] = 1;  // NOP, NOP, timestamps
  super[41] = 1;
  super[42] = 8;
  super[43] = 10;
  for (std::size_t i = 44; i < 52; ++i) super[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < payload; ++i) super[kTcpHeaders + i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::vector<Bytes> segments;
  for (std::size_t k = 0; k < count; ++k) {
    Bytes out(kTcpHeaders + size);
    out.resize(write_segment(super, kTcpHeaders, size, k, out));
    segments.push_back(std::move(out));
  }
  return segments;
}

std::vector<std::size_t> tcp_runs(const std::vector<Bytes>& packets) {
  return runs_found(packets, coalescible_run);
}

TEST(TcpCoalesce, AStreamsSegmentsBecomeOneSuperPacketThatCutsBackIntoTheSamePackets) {
  struct Case {
    const char* name;
    std::size_t count, size, last_size;
  };
  const Case cases[] = {
      {"two full segments", 2, 1328, 0},
      {"shorter last segment", 5, 1328, 77},
      {"small segments", 30, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto packets = stream(c.count, c.size, c.last_size);
    const auto views = spans(packets);
    ASSERT_EQ(coalescible_run(views, 0), c.count);
    Bytes super(128);
    const auto headers = super_packet_headers(views, 0, c.count, super);
    EXPECT_EQ(headers.length, kTcpHeaders);
    EXPECT_EQ(headers.segment_size, c.size);
    EXPECT_EQ(headers.checksum_start, 20);
    EXPECT_EQ(headers.checksum_offset, 16);
    super.resize(headers.length);
    for (const Bytes& p : packets) super.insert(super.end(), p.begin() + kTcpHeaders, p.end());
    EXPECT_EQ(read16(super, 2), super.size()) << "total length of the run";
    EXPECT_EQ(reference_checksum(super, 0, 20), 0) << "IPv4 header checksum";
    EXPECT_EQ(super[33], kAck | kPsh) << "the last segment's PSH";
    // The device completes the TCP checksum from the pseudo-header sum left in the field.
    ASSERT_TRUE(complete_checksum(super, headers.checksum_start, headers.checksum_offset));
    EXPECT_EQ(reference_checksum(super, 20, super.size(), pseudo_sum(super)), 0) << "TCP checksum";
    // Cut again, it gives the very packets it was made of.
    ASSERT_EQ(segment_count(super, kTcpHeaders, headers.segment_size), c.count);
    for (std::size_t k = 0; k < c.count; ++k) {
      Bytes out(kTcpHeaders + c.size);
      out.resize(write_segment(super, kTcpHeaders, headers.segment_size, k, out));
      EXPECT_EQ(out, packets[k]) << "segment " << k;
    }
  }
}

TEST(TcpCoalesce, WhatTheKernelWouldNotCutBackTheSameWayStaysApart) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Bytes>&)> change;  // applied to a stream of 6 segments
    std::vector<std::size_t> runs;
  };
  const auto on = [](std::size_t k, std::function<void(Bytes&)> edit, bool fix = true) {
    return [=](std::vector<Bytes>& s) {
      edit(s[k]);
      if (fix) fix_checksums(s[k]);
    };
  };
  const Case cases[] = {
      {"unchanged", [](std::vector<Bytes>&) {}, {6}},
      {"PSH ends a run", on(1, [](Bytes& p) { p[33] |= kPsh; }), {2, 4}},
      {"FIN is never joined", on(0, [](Bytes& p) { p[33] |= kFin; }), {1, 5}},
      {"a lost segment", [](std::vector<Bytes>& s) { s.erase(s.begin() + 2); }, {2, 3}},
      {"sequence not counting on", on(2, [](Bytes& p) { p[27] += 1; }), {2, 1, 3}},
      {"identification not counting on", on(2, [](Bytes& p) { p[5] += 5; }), {2, 1, 3}},
      {"another stream's segment", on(2, [](Bytes& p) { p[21] += 1; }), {2, 1, 3}},
      {"a bad TCP checksum", on(2, [](Bytes& p) { p[60] ^= 1; }, false), {2, 1, 3}},
      {"a bad IP checksum", on(2, [](Bytes& p) { p[8] -= 1; }, false), {2, 1, 3}},
      {"other TCP options", on(2, [](Bytes& p) { p[47] ^= 1; }), {2, 1, 3}},
      {"another window", on(3, [](Bytes& p) { p[35] ^= 1; }), {3, 1, 2}},
      {"another acknowledgement", on(3, [](Bytes& p) { p[31] ^= 1; }), {3, 1, 2}},
      {"another TTL", on(3, [](Bytes& p) { p[8] -= 1; }), {3, 1, 2}},
      {"another TOS (ECN)", on(3, [](Bytes& p) { p[1] = 3; }), {3, 1, 2}},
      {"a fragment", on(1, [](Bytes& p) { p[6] |= 0x20; }), {1, 1, 4}},
      {"an ECE flag", on(1, [](Bytes& p) { p[33] |= 0x40; }), {1, 1, 4}},
      {"no payload (a pure ACK)", [](std::vector<Bytes>& s) {
         s[2].resize(kTcpHeaders);
         write16(s[2], 2, static_cast<std::uint16_t>(kTcpHeaders));
         fix_checksums(s[2]);
       }, {2, 1, 3}},
      {"a shorter segment ends the run", [](std::vector<Bytes>& s) {
         // Segment 2 carries less; segment 3 then no longer follows in sequence either way.
         s[2].resize(s[2].size() - 10);
         write16(s[2], 2, static_cast<std::uint16_t>(s[2].size()));
         fix_checksums(s[2]);
       }, {3, 3}},
      {"not TCP", on(4, [](Bytes& p) { p[9] = 17; }), {4, 1, 1}},
      {"the reserved IPv4 flag bit", on(1, [](Bytes& p) { p[6] |= 0x80; }), {1, 1, 4}},
      {"the reserved IPv4 flag bit on every segment", [](std::vector<Bytes>& s) {
         for (Bytes& p : s) {
           p[6] |= 0x80;
           fix_checksums(p);
         }
       }, {6}},
      {"DF on some segments only", on(3, [](Bytes& p) { p[6] &= 0xBF; }), {3, 1, 2}},
      {"another urgent pointer", on(3, [](Bytes& p) { p[39] ^= 1; }), {3, 1, 2}},
      {"a TCP checksum of 0xFFFF where 0x0000 is due", on(2, [](Bytes& p) {
         fix_checksums(p);
         tcp_checksum_as_ffff(p, kTcpHeaders);
       }, false), {2, 1, 3}},
      {"an IP checksum of 0xFFFF where 0x0000 is due", [](std::vector<Bytes>& s) {
         // The stream again, its identifications chosen so that segment 2's header sums to zero.
         Bytes third = s[2];
         write16(third, 10, 0);
         const std::uint16_t wanted = word_for_zero_checksum(third, 4, 0, 20);
         s = stream(6, 1000, 0, static_cast<std::uint16_t>(wanted - 2));
         ASSERT_EQ(read16(s[2], 10), 0);
         write16(s[2], 10, 0xFFFF);
       }, {2, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto packets = stream(6, 1000);
    c.change(packets);
    EXPECT_EQ(tcp_runs(packets), c.runs);
  }
}

// Streams made at random (seeded, so that a failure repeats), with random header fields, some
// segments changed afterwards in one bit of their headers, in their length or in the form of their
// TCP checksum. Whatever the join takes as a run cuts back into the very packets it was made of.
TEST(TcpCoalesce, EveryJoinedRunCutsBackIntoTheVeryPackets) {
  std::mt19937 random(0x5eed2201);
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const auto byte = [&] { return static_cast<std::uint8_t>(below(256)); };
  std::size_t joined_runs = 0;
  std::size_t joined_segments = 0;
  for (int round = 0; round < 5000; ++round) {
    const std::size_t headers = 20 + 20 + 4 * below(11);  // up to 40 bytes of TCP options
    const std::size_t size = 1 + below(1460);
    const std::size_t count = 1 + below(12);
    Bytes header(headers);
    for (std::size_t i = 0; i < headers; ++i) header[i] = byte();
    header[0] = 0x45;
    header[6] &= 0xC0;  // reserved bit and DF at random, never a fragment
    header[7] = 0;
    header[9] = 6;
    header[32] = static_cast<std::uint8_t>((headers - 20) / 4 << 4);
    const std::uint16_t identification = read16(header, 4);
    const std::uint32_t sequence = (std::uint32_t{read16(header, 24)} << 16) | read16(header, 26);

    std::vector<Bytes> packets;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t payload = k + 1 == count ? 1 + below(size) : size;
      Bytes p = header;
      p.resize(headers + payload);
      for (std::size_t i = headers; i < p.size(); ++i) p[i] = byte();
      write16(p, 2, static_cast<std::uint16_t>(p.size()));
      write16(p, 4, static_cast<std::uint16_t>(identification + k));
      const std::uint32_t seq = sequence + static_cast<std::uint32_t>(k * size);
      write16(p, 24, static_cast<std::uint16_t>(seq >> 16));
      write16(p, 26, static_cast<std::uint16_t>(seq));
      p[33] = k + 1 == count && below(2) == 0 ? kAck | kPsh : kAck;
      fix_checksums(p);
      if (below(4) == 0) {
        switch (below(4)) {
          case 0:
          case 1:  // one bit of the fixed headers (IPv4 and TCP), mostly with checksums made right again
            p[below(40)] ^= static_cast<std::uint8_t>(1u << below(8));
            if (below(4) != 0) fix_checksums(p);
            break;
          case 2:  // one bit of the TCP options, or one byte less
            if (headers > 40 && below(2) == 0) {
              p[40 + below(headers - 40)] ^= static_cast<std::uint8_t>(1u << below(8));
            } else {
              p.pop_back();
              write16(p, 2, static_cast<std::uint16_t>(p.size()));
            }
            fix_checksums(p);
            break;
          default:
            if (payload >= 2) tcp_checksum_as_ffff(p, headers);
            break;
        }
      }
      packets.push_back(std::move(p));
    }

    const auto views = spans(packets);
    for (std::size_t i = 0; i < views.size();) {
      const std::size_t run = coalescible_run(views, i);
      ASSERT_GE(run, 1u);
      if (run >= 2) {
        ++joined_runs;
        joined_segments += run;
        Bytes super(128);
        const auto made = super_packet_headers(views, i, run, super);
        ASSERT_EQ(made.length, headers);
        super.resize(made.length);
        for (std::size_t k = i; k < i + run; ++k) super.insert(super.end(), packets[k].begin() + headers, packets[k].end());
        ASSERT_TRUE(complete_checksum(super, made.checksum_start, made.checksum_offset));
        ASSERT_EQ(segment_count(super, made.length, made.segment_size), run) << "round " << round;
        for (std::size_t k = 0; k < run; ++k) {
          Bytes out(made.length + made.segment_size);
          out.resize(write_segment(super, made.length, made.segment_size, k, out));
          const Bytes& in = packets[i + k];
          const auto differs = std::mismatch(out.begin(), out.end(), in.begin(), in.end());
          ASSERT_TRUE(out == in) << "round " << round << ", segment " << i + k << ": byte "
                                 << (differs.first - out.begin()) << " of " << in.size() << " comes back changed";
        }
      }
      i += run;
    }
  }
  // Most streams are joined, in runs of many segments.
  EXPECT_GT(joined_runs, 4000u);
  EXPECT_GT(joined_segments, 3 * joined_runs);
}

TEST(TcpCoalesce, ARunStaysWithinTheLargestIpv4Packet) {
  // 52 + 46 * 1400 = 64452 bytes fit; a 47th segment would not.
  const auto packets = stream(60, 1400);
  EXPECT_EQ(tcp_runs(packets), (std::vector<std::size_t>{46, 14}));
  const auto short_ones = stream(3, 1400, 600);
  EXPECT_EQ(tcp_runs(short_ones), (std::vector<std::size_t>{3}));
}

TEST(TcpCoalesce, TruncatedOrForeignPacketsAreLeftAlone) {
  const std::vector<Bytes> odd = {Bytes{}, Bytes(19, 0x45), Bytes(60, 0x60), Bytes(40, 0x45)};
  EXPECT_EQ(tcp_runs(odd), (std::vector<std::size_t>{1, 1, 1, 1}));
}

}  // namespace
}  // namespace vez::driver
