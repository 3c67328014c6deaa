// The driver's UDP offload both ways: a super-packet from a program that sent with UDP_SEGMENT is
// cut into the datagrams it would have sent one by one, and only runs of datagrams that the kernel
// cuts back into the very same packets are joined into one.
#include "udp_coalesce.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <vector>

#include "packet_bytes.hpp"
#include "tcp_segments.hpp"
#include "udp_segments.hpp"

namespace vez::driver {
namespace {

using namespace test;
constexpr std::size_t kUdpHeaders = 28;

// Gives a changed datagram correct lengths and checksums again (a UDP sum of zero written 0xFFFF).
void fix(Bytes& p) {
  write16(p, 2, static_cast<std::uint16_t>(p.size()));
  write16(p, 24, static_cast<std::uint16_t>(p.size() - 20));
  write16(p, 10, 0);
  write16(p, 10, reference_checksum(p, 0, 20));
  write16(p, 26, 0);
  const std::uint16_t sum = reference_checksum(p, 20, p.size(), pseudo_sum(p));
  write16(p, 26, sum == 0 ? 0xFFFF : sum);
}

// The datagrams of one flow as a program sends them: `count` of `size` bytes of payload (the last
// `last_size` when given), identification counting on from `identification`.
std::vector<Bytes> flow(std::size_t count, std::size_t size, std::size_t last_size = 0,
                        std::uint16_t identification = 0x4321) {
  if (last_size == 0) last_size = size;
  std::vector<Bytes> datagrams;
  for (std::size_t k = 0; k < count; ++k) {
    Bytes p(kUdpHeaders + (k + 1 == count ? last_size : size));
    p[0] = 0x45;
    p[1] = 0x10;
    write16(p, 4, static_cast<std::uint16_t>(identification + k));
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 17;
    const std::uint8_t addresses[8] = {10, 77, 0, 1, 10, 77, 0, 2};
    std::copy(addresses, addresses + 8, p.begin() + 12);
    write16(p, 20, 40000);
    write16(p, 22, 5201);
    for (std::size_t i = kUdpHeaders; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7 + k * 13);
    fix(p);
    datagrams.push_back(std::move(p));
  }
  return datagrams;
}

std::vector<std::size_t> udp_runs(const std::vector<Bytes>& packets) {
  return runs_found(packets, coalescible_udp_run);
}

// Joins the run, lets the "device" complete its checksum and cuts it again: the datagrams it gives.
std::vector<Bytes> join_and_cut(const std::vector<Bytes>& packets, std::size_t first, std::size_t count) {
  const auto views = spans(packets);
  Bytes super(128);
  const auto made = udp_super_packet_headers(views, first, count, super);
  EXPECT_EQ(made.length, kUdpHeaders);
  EXPECT_EQ(made.checksum_start, 20);
  EXPECT_EQ(made.checksum_offset, 6);
  super.resize(made.length);
  for (std::size_t k = first; k < first + count; ++k) {
    super.insert(super.end(), packets[k].begin() + kUdpHeaders, packets[k].end());
  }
  EXPECT_EQ(read16(super, 2), super.size()) << "total length of the run";
  EXPECT_EQ(read16(super, 24), super.size() - 20) << "UDP length of the run";
  EXPECT_EQ(reference_checksum(super, 0, 20), 0) << "IPv4 header checksum";
  EXPECT_TRUE(complete_checksum(super, made.checksum_start, made.checksum_offset));
  EXPECT_EQ(reference_checksum(super, 20, super.size(), pseudo_sum(super)), 0) << "UDP checksum of the run";
  EXPECT_EQ(udp_headers_length(super), kUdpHeaders);
  std::vector<Bytes> cut;
  const std::size_t segments = segment_count(super, kUdpHeaders, made.segment_size);
  for (std::size_t k = 0; k < segments; ++k) {
    Bytes out(kUdpHeaders + made.segment_size);
    out.resize(write_udp_segment(super, kUdpHeaders, made.segment_size, k, out));
    cut.push_back(std::move(out));
  }
  return cut;
}

TEST(UdpCoalesce, AFlowsDatagramsBecomeOneSuperPacketThatCutsBackIntoTheSamePackets) {
  struct Case {
    const char* name;
    std::size_t count, size, last_size;
  };
  const Case cases[] = {
      {"two full datagrams", 2, 1352, 0},
      {"shorter last datagram", 5, 1352, 77},
      {"one-byte datagrams", 40, 1, 0},
      {"the most a run takes", kMostUdpSegments, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto packets = flow(c.count, c.size, c.last_size);
    ASSERT_EQ(coalescible_udp_run(spans(packets), 0), c.count);
    EXPECT_EQ(join_and_cut(packets, 0, c.count), packets);
  }
}

TEST(UdpCoalesce, WhatTheKernelWouldNotCutBackTheSameWayStaysApart) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Bytes>&)> change;  // applied to a flow of 6 datagrams
    std::vector<std::size_t> runs;
  };
  const auto on = [](std::size_t k, std::function<void(Bytes&)> edit, bool refix = true) {
    return [=](std::vector<Bytes>& s) {
      edit(s[k]);
      if (refix) fix(s[k]);
    };
  };
  const Case cases[] = {
      {"unchanged", [](std::vector<Bytes>&) {}, {6}},
      {"a lost datagram", [](std::vector<Bytes>& s) { s.erase(s.begin() + 2); }, {2, 3}},
      {"identification not counting on", on(2, [](Bytes& p) { p[5] += 5; }), {2, 1, 3}},
      {"another flow's datagram (port)", on(2, [](Bytes& p) { p[21] += 1; }), {2, 1, 3}},
      {"another flow's datagram (address)", on(2, [](Bytes& p) { p[19] += 1; }), {2, 1, 3}},
      {"a bad UDP checksum", on(2, [](Bytes& p) { p[40] ^= 1; }, false), {2, 1, 3}},
      {"no UDP checksum (0)", on(2, [](Bytes& p) { write16(p, 26, 0); }, false), {2, 1, 3}},
      {"a bad IP checksum", on(2, [](Bytes& p) { p[8] -= 1; }, false), {2, 1, 3}},
      {"another TTL", on(3, [](Bytes& p) { p[8] -= 1; }), {3, 1, 2}},
      {"another TOS (ECN)", on(3, [](Bytes& p) { p[1] = 3; }), {3, 1, 2}},
      {"DF on some datagrams only", on(3, [](Bytes& p) { p[6] = 0; }), {3, 1, 2}},
      {"a fragment", on(1, [](Bytes& p) { p[6] |= 0x20; }), {1, 1, 4}},
      {"IP options", [](std::vector<Bytes>& s) {
         s[1].insert(s[1].begin() + 20, {1, 1, 1, 1});
         s[1][0] = 0x46;
         write16(s[1], 2, static_cast<std::uint16_t>(s[1].size()));
         write16(s[1], 10, 0);
         write16(s[1], 10, reference_checksum(s[1], 0, 24));
       }, {1, 1, 4}},
      {"a UDP length short of the packet", on(4, [](Bytes& p) {
         fix(p);
         write16(p, 24, static_cast<std::uint16_t>(read16(p, 24) - 1));
       }, false), {4, 1, 1}},
      {"no payload", [](std::vector<Bytes>& s) {
         s[2].resize(kUdpHeaders);
         fix(s[2]);
       }, {2, 1, 3}},
      {"a shorter datagram ends the run", [](std::vector<Bytes>& s) {
         s[2].resize(s[2].size() - 10);
         fix(s[2]);
       }, {3, 3}},
      {"a longer datagram after the first", [](std::vector<Bytes>& s) {
         s[1].push_back(7);
         fix(s[1]);
       }, {1, 2, 3}},
      {"not UDP", on(4, [](Bytes& p) { p[9] = 6; }, false), {4, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto packets = flow(6, 1000);
    c.change(packets);
    EXPECT_EQ(udp_runs(packets), c.runs);
  }
}

TEST(UdpCoalesce, ARunStaysWithinTheLargestIpv4PacketAndTheSegmentLimit) {
  // 28 + 48 * 1352 = 64924 bytes fit; a 49th datagram would not.
  EXPECT_EQ(udp_runs(flow(60, 1352)), (std::vector<std::size_t>{48, 12}));
  EXPECT_EQ(udp_runs(flow(kMostUdpSegments + 10, 100)), (std::vector<std::size_t>{kMostUdpSegments, 10}));
  const std::vector<Bytes> odd = {Bytes{}, Bytes(19, 0x45), Bytes(28, 0x45), Bytes(60, 0x60)};
  EXPECT_EQ(udp_runs(odd), (std::vector<std::size_t>{1, 1, 1, 1}));
}

// Flows made at random (seeded, so that a failure repeats), some datagrams changed afterwards in
// one bit of their headers, in their length or in their checksum's form. Whatever the join takes
// as a run cuts back into the very packets it was made of.
TEST(UdpCoalesce, EveryJoinedRunCutsBackIntoTheVeryPackets) {
  std::mt19937 random(0x5eed2501);
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  std::size_t joined = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::size_t size = 1 + below(1472);
    const std::size_t count = 1 + below(12);
    auto packets = flow(count, size, 1 + below(size), static_cast<std::uint16_t>(below(65536)));
    const auto tos = static_cast<std::uint8_t>(below(256)), ttl = static_cast<std::uint8_t>(below(256));
    for (Bytes& p : packets) {
      for (std::size_t i = kUdpHeaders; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(below(256));
      p[1] = tos;
      p[8] = ttl;
      fix(p);
      if (below(4) != 0) continue;
      switch (below(3)) {
        case 0:  // one bit of the headers, mostly with checksums made right again
          p[below(kUdpHeaders)] ^= static_cast<std::uint8_t>(1u << below(8));
          if (below(4) != 0) fix(p);
          break;
        case 1:  // one byte less
          p.pop_back();
          fix(p);
          break;
        default:  // no checksum
          write16(p, 26, 0);
          break;
      }
    }
    const auto views = spans(packets);
    for (std::size_t i = 0; i < views.size();) {
      const std::size_t run = coalescible_udp_run(views, i);
      ASSERT_GE(run, 1u);
      if (run >= 2) {
        ++joined;
        const auto cut = join_and_cut(packets, i, run);
        ASSERT_EQ(cut.size(), run) << "round " << round;
        for (std::size_t k = 0; k < run; ++k) ASSERT_TRUE(cut[k] == packets[i + k]) << "round " << round << ", datagram " << i + k;
      }
      i += run;
    }
  }
  EXPECT_GT(joined, 1500u);
}

// A super-packet as the kernel hands it over (UDP checksum left to the device) comes out as
// datagrams with their own lengths, identifications and full checksums (0xFFFF for a zero sum).
TEST(UdpSegments, ASuperPacketIsCutIntoCompleteDatagrams) {
  const auto sent = flow(4, 1200, 333);
  Bytes super(128);
  const auto made = udp_super_packet_headers(spans(sent), 0, sent.size(), super);
  super.resize(made.length);
  for (const Bytes& p : sent) super.insert(super.end(), p.begin() + kUdpHeaders, p.end());
  write16(super, 26, 0x1234);  // whatever the field holds is replaced
  ASSERT_EQ(segment_count(super, kUdpHeaders, 1200), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    Bytes out(kUdpHeaders + 1200);
    out.resize(write_udp_segment(super, kUdpHeaders, 1200, k, out));
    EXPECT_EQ(out, sent[k]) << "datagram " << k;
  }
  EXPECT_EQ(udp_headers_length(Bytes(27, 0x45)), 0u);
  Bytes tcp = super;
  tcp[9] = 6;
  EXPECT_EQ(udp_headers_length(tcp), 0u);
}

// The kernel offers the offload for IPv6 too: such a super-packet comes out as IPv6 datagrams,
// each with its own payload length, UDP length and a UDP checksum over the IPv6 pseudo-header.
TEST(UdpSegments, AnIpv6SuperPacketIsCutIntoCompleteDatagrams) {
  constexpr std::size_t kHeaders6 = 48, kSize = 1000;
  Bytes super(kHeaders6 + 2 * kSize + 500);
  super[0] = 0x60;
  super[1] = 0x0A;  // traffic class and flow label, kept as they are
  super[3] = 0x55;
  write16(super, 4, static_cast<std::uint16_t>(super.size() - 40));
  super[6] = 17;
  super[7] = 64;
  for (std::size_t i = 8; i < 40; ++i) super[i] = static_cast<std::uint8_t>(0xF0 + i);
  write16(super, 40, 40000);
  write16(super, 42, 443);
  for (std::size_t i = kHeaders6; i < super.size(); ++i) super[i] = static_cast<std::uint8_t>(i * 11);
  ASSERT_EQ(udp_headers_length(super), kHeaders6);
  ASSERT_EQ(segment_count(super, kHeaders6, kSize), 3u);
  Bytes carried;
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    Bytes out(kHeaders6 + kSize);
    out.resize(write_udp_segment(super, kHeaders6, kSize, k, out));
    EXPECT_EQ(out.size(), kHeaders6 + (k < 2 ? kSize : 500));
    EXPECT_EQ(read16(out, 4), out.size() - 40) << "payload length";
    EXPECT_EQ(read16(out, 44), out.size() - 40) << "UDP length";
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4, super.begin()));
    EXPECT_TRUE(std::equal(out.begin() + 6, out.begin() + 44, super.begin() + 6));
    std::uint32_t pseudo = 17 + static_cast<std::uint32_t>(out.size() - 40);
    for (std::size_t i = 8; i < 40; i += 2) pseudo += read16(out, i);
    EXPECT_NE(read16(out, 46), 0);
    EXPECT_EQ(reference_checksum(out, 40, out.size(), pseudo), 0) << "UDP checksum";
    carried.insert(carried.end(), out.begin() + kHeaders6, out.end());
  }
  EXPECT_TRUE(std::equal(carried.begin(), carried.end(), super.begin() + kHeaders6, super.end()));
  Bytes extension = super;
  extension[6] = 0;  // a hop-by-hop header first: not cut
  EXPECT_EQ(udp_headers_length(extension), 0u);
}

}  // namespace
}  // namespace vez::driver
