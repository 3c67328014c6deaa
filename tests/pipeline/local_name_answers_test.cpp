// Finding name queries in adapter packets, parsing their question and building the answer.
#include "vez/pipeline/local_name_answers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vez {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Network byte order, high byte first: 0xABCD becomes AB CD. The second cast drops the high byte.
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The defaults describe an A query for laptop.local, so a test names only the field it varies.
// Nothing here is validated, which lets a test build malformed messages.
struct DnsSpec {
  std::vector<std::string> labels = {"laptop", "local"};  // raw label bytes
  std::uint16_t qtype = 1;
  std::uint16_t qclass = 1;
  std::uint16_t qdcount = 1;
  std::uint16_t flags = 0;
};

// Twelve header bytes, then exactly one question, whatever `qdcount` says: a count of 0 still has
// a whole question behind it, and a count of 2 needs the caller to append the second. The default
// query is 12 + 18 = 30 bytes.
Bytes dns_query(const DnsSpec& s) {
  Bytes out;
  put16(out, 0xABCD);
  put16(out, s.flags);
  put16(out, s.qdcount);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  for (const auto& label : s.labels) {
    // The length is not held to the 63 bytes DNS allows: 150 is written as 0x96, and 193 as 0xC1,
    // whose two top bits mark a compression pointer.
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  // This zero byte and the four bytes of type and class are the last five of the message; the
  // tests that cut the tail count on that.
  out.push_back(0);
  put16(out, s.qtype);
  put16(out, s.qclass);
  return out;
}

struct PacketSpec {
  std::uint16_t source_port = 5353;
  std::uint16_t destination_port = 5353;
  std::uint8_t protocol = 17;
  int option_words = 0;
};

// An IPv4 packet from 10.0.0.2 to 224.0.0.251 carrying `payload` after a UDP header.
Bytes ipv4_udp(const PacketSpec& p, const Bytes& payload) {
  Bytes out;
  const std::size_t header = 20 + 4 * p.option_words;
  // Version 4 in the high half, header length in 4-byte words in the low half: 20 bytes give 0x45,
  // one option word gives 0x46. More than ten option words would spill into the version.
  out.push_back(static_cast<std::uint8_t>(0x40 | (header / 4)));
  out.push_back(0);
  put16(out, static_cast<std::uint16_t>(header + 8 + payload.size()));
  put16(out, 0x0001);
  put16(out, 0);
  out.push_back(255);
  out.push_back(p.protocol);
  // The header checksum stays zero, so the rows that expect a name also need the search not to
  // verify it.
  put16(out, 0);
  for (std::uint8_t b : {10, 0, 0, 2, 224, 0, 0, 251}) out.push_back(b);
  // Two 16-bit writes of no-operation options make one 4-byte word. The comma keeps both inside
  // the loop body, which has no braces.
  for (int i = 0; i < p.option_words; ++i) put16(out, 0x0101), put16(out, 0x0101);
  put16(out, p.source_port);
  put16(out, p.destination_port);
  put16(out, static_cast<std::uint16_t>(8 + payload.size()));
  put16(out, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Works on its own copy, so the caller's bytes stay as they were; `at` throws on an offset outside
// the packet. Offset 25 without options is the low byte of the UDP length.
Bytes patched(Bytes b, std::size_t at, std::uint8_t value) {
  b.at(at) = value;
  return b;
}

struct QueryCase {
  const char* what;
  Bytes packet;
  std::optional<std::string> name;  // the name left for lookup, none when not a query for us
};

// The rows built after the table cut or alter the DNS bytes before wrapping them, so the IP and
// UDP lengths still agree with the payload. Only the truncated packet is cut after wrapping.
std::vector<QueryCase> query_cases() {
  const Bytes plain = dns_query({});
  std::vector<QueryCase> cases = {
      {"mdns query for laptop.local", ipv4_udp({}, plain), "laptop"},
      {"llmnr query", ipv4_udp({.destination_port = 5355}, plain), "laptop"},
      {"local suffix twice loses both", ipv4_udp({}, dns_query({.labels = {"laptop", "local", "local"}})), "laptop"},
      {"upper-case suffix stays", ipv4_udp({}, dns_query({.labels = {"laptop", "LOCAL"}})), "laptop.LOCAL"},
      {"name without suffix", ipv4_udp({}, dns_query({.labels = {"laptop"}})), "laptop"},
      {"aaaa query goes to routing", ipv4_udp({}, dns_query({.qtype = 28})), std::nullopt},
      {"unicast-response bit in class", ipv4_udp({}, dns_query({.qclass = 0x8001})), "laptop"},
      {"response flag set is parsed alike", ipv4_udp({}, dns_query({.flags = 0x8400})), "laptop"},
      {"qdcount zero", ipv4_udp({}, dns_query({.qdcount = 0})), std::nullopt},
      {"dns shorter than 12 bytes", ipv4_udp({}, Bytes(11, 0)), std::nullopt},
      {"label of 100 bytes", ipv4_udp({}, dns_query({.labels = {std::string(100, 'a')}})), std::string(100, 'a')},
      {"label not utf-8", ipv4_udp({}, dns_query({.labels = {"lap\xC3(top"}})), std::nullopt},
      {"utf-8 label", ipv4_udp({}, dns_query({.labels = {"b\xC3\xA4r", "local"}})), "b\xC3\xA4r"},
      {"surrogate is not utf-8", ipv4_udp({}, dns_query({.labels = {"\xED\xA0\x80"}})), std::nullopt},
      {"port 5354 is not examined", ipv4_udp({.destination_port = 5354}, plain), std::nullopt},
      {"tcp to 5353", ipv4_udp({.protocol = 6}, plain), std::nullopt},
      {"udp header after one option word", ipv4_udp({.option_words = 1}, plain), "laptop"},
  };
  // A compression pointer as the first label.
  Bytes pointer = plain;
  // Offset 12 is the length byte of the first label, right after the DNS header.
  pointer[12] = 0xC0;
  cases.push_back({"compression pointer", ipv4_udp({}, pointer), std::nullopt});
  // A label that runs past the end.
  Bytes past = plain;
  // Leaves the length byte 6 with only "lap" behind it.
  past.resize(12 + 4);
  cases.push_back({"label past the end", ipv4_udp({}, past), std::nullopt});
  // The zero byte with only three bytes after it.
  Bytes short_tail = plain;
  short_tail.pop_back();
  cases.push_back({"type and class cut short", ipv4_udp({}, short_tail), std::nullopt});
  // No zero byte at all.
  Bytes no_end = plain;
  // Drops the zero byte, type and class, so the message ends exactly after "local".
  no_end.resize(plain.size() - 5);
  cases.push_back({"no end of name", ipv4_udp({}, no_end), std::nullopt});
  // Too short for the UDP header that its header length promises.
  Bytes truncated = ipv4_udp({.option_words = 1}, plain);
  // One byte short of the 24 + 8 needed. A check that assumed a 20-byte header would want only 28
  // bytes and let these 31 through.
  truncated.resize(24 + 7);
  cases.push_back({"shorter than header plus udp", truncated, std::nullopt});
  // The UDP length field is not consulted: a wrong one changes nothing.
  cases.push_back({"udp length ignored", patched(ipv4_udp({}, plain), 25, 3), "laptop"});
  return cases;
}

TEST(LocalNameQuery, FindsOnlyAQuestionsForTheNameAnswerPorts) {
  for (const auto& c : query_cases()) {
    SCOPED_TRACE(c.what);
    const auto found = find_local_name_query(c.packet);
    if (!c.name) {
      EXPECT_FALSE(found.has_value());
      continue;
    }
    // Guards the dereferences below; a failure here also leaves the remaining rows unrun.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->name, *c.name);
    EXPECT_EQ(found->querier.to_string(), "10.0.0.2");
    EXPECT_EQ(found->querier_port, 5353);
    const std::size_t header = 4u * (c.packet[0] & 0x0F);
    // Comparing addresses, not contents, shows that `dns` is a view into the packet, so the packet
    // must outlive the result.
    EXPECT_EQ(found->dns.data(), c.packet.data() + header + 8);
    // The view runs to the end of the packet, not to where the UDP length field points.
    EXPECT_EQ(found->dns.size(), c.packet.size() - header - 8);
  }
}

TEST(LocalNameQuery, ParsesTheFirstQuestion) {
  Bytes two = dns_query({.labels = {"a", "b"}, .qtype = 1, .qclass = 0x8001, .qdcount = 2});
  const Bytes second = dns_query({.labels = {"c"}});
  // Skips the second message's 12-byte header, so only its question follows the first one.
  two.insert(two.end(), second.begin() + 12, second.end());
  // The class comes back whole, with its top bit still set.
  EXPECT_EQ(parse_dns_question(two), (DnsQuestion{"a.b", 1, 0x8001}));
  // A label length of 64 to 191 is a plain label.
  EXPECT_EQ(parse_dns_question(dns_query({.labels = {std::string(150, 'x')}, .qtype = 28}))->qtype, 28);
  EXPECT_FALSE(parse_dns_question(dns_query({.labels = {std::string(193, 'x')}})).has_value());
}

// laptop.local asked on 5353 by 10.0.0.2:5353, answered with 10.0.0.7, byte for byte.
TEST(LocalNameAnswer, IsTheAnswerPacketByteForByte) {
  const Bytes query = dns_query({});
  // The answered address is also the packet's source. Both ports are equal here, so swapped ports
  // would go unnoticed; the table test below uses different ones.
  const auto answer = build_dns_a_response(boost::asio::ip::make_address_v4("10.0.0.2"), VpnIp({10, 0, 0, 7}),
                                           5353, 5353, query);
  ASSERT_TRUE(answer.has_value());
  // 20 + 8 + 12 + 18 + 16 = 74 bytes. The pointer C0 0C means offset 12 of the DNS message, where
  // the question's name starts.
  const Bytes expected = {
      // IPv4: length 74, id 0x1234, DF, ttl 128, UDP, checksum, 10.0.0.7 -> 10.0.0.2
      0x45, 0x00, 0x00, 0x4A, 0x12, 0x34, 0x40, 0x00, 0x80, 0x11, 0xD4, 0x66, 10, 0, 0, 7, 10, 0, 0, 2,
      // UDP: 5353 -> 5353, length 54, no checksum
      0x14, 0xE9, 0x14, 0xE9, 0x00, 0x36, 0x00, 0x00,
      // DNS header: id, flags 0x8400, 1 question, 1 answer
      0xAB, 0xCD, 0x84, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
      // question: laptop.local A IN
      6, 'l', 'a', 'p', 't', 'o', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0x00, 0x01, 0x00, 0x01,
      // answer: pointer to the name, A, IN, TTL 30, 4 bytes, 10.0.0.7
      0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1E, 0x00, 0x04, 10, 0, 0, 7};
  EXPECT_EQ(*answer, expected);
}

// The expected flags follow the queried port: 0x8400 for 5353, and 0x8000, without the
// authoritative bit, for 5355.
struct AnswerCase {
  const char* what;
  Bytes query;
  std::uint16_t querier_port;
  std::uint16_t queried_port;
  std::uint16_t flags;
};

TEST(LocalNameAnswer, FieldsAndChecksumForEveryShapeOfQuery) {
  const std::array cases = {
      AnswerCase{"mdns", dns_query({}), 5353, 5353, 0x8400},
      AnswerCase{"llmnr from an ephemeral port", dns_query({}), 40001, 5355, 0x8000},
      AnswerCase{"unicast-response class", dns_query({.qclass = 0x8001}), 5353, 5353, 0x8400},
      AnswerCase{"long label", dns_query({.labels = {std::string(100, 'a')}}), 5353, 5353, 0x8400},
      AnswerCase{"odd-length name", dns_query({.labels = {"abc"}}), 5353, 5355, 0x8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = build_dns_a_response(boost::asio::ip::make_address_v4("10.1.2.3"), VpnIp({10, 9, 8, 7}),
                                          c.querier_port, c.queried_port, c.query);
    ASSERT_TRUE(out.has_value());
    const Bytes& a = *out;
    const std::size_t question = c.query.size() - 12;
    // 28 is the IP and UDP headers, 16 the answer record. It must hold before the fixed offsets
    // below are read.
    ASSERT_EQ(a.size(), 28 + 12 + question + 16);
    // Summing a header together with its correct checksum gives 0xFFFF, whose complement is 0.
    EXPECT_EQ(ipv4_header_checksum(std::span(a).first(20)), 0) << "header checksum does not verify";
    EXPECT_EQ((a[2] << 8) | a[3], a.size());
    EXPECT_EQ(Bytes(a.begin() + 12, a.begin() + 20), (Bytes{10, 9, 8, 7, 10, 1, 2, 3}));
    EXPECT_EQ((a[20] << 8) | a[21], c.queried_port);
    EXPECT_EQ((a[22] << 8) | a[23], c.querier_port);
    EXPECT_EQ((a[24] << 8) | a[25], a.size() - 20);
    EXPECT_EQ((a[30] << 8) | a[31], c.flags);
    // The question is echoed unchanged, so a class of 0x8001 stays there, while the answer record
    // below carries plain class 1.
    EXPECT_EQ(Bytes(a.begin() + 40, a.begin() + 40 + question), Bytes(c.query.begin() + 12, c.query.end()));
    EXPECT_EQ(Bytes(a.end() - 16, a.end()),
              (Bytes{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 10, 9, 8, 7}));
  }
}

TEST(LocalNameAnswer, NoneForQueriesWithoutAWholeFirstQuestion) {
  const auto querier = boost::asio::ip::make_address_v4("10.0.0.2");
  Bytes no_end = dns_query({});
  no_end.resize(no_end.size() - 5);
  Bytes short_tail = dns_query({});
  short_tail.pop_back();
  // With `qdcount` 0 the question itself is intact, so the count alone has to cause the refusal.
  for (const Bytes& q : {dns_query({.qdcount = 0}), no_end, short_tail, Bytes(11, 0)}) {
    EXPECT_FALSE(build_dns_a_response(querier, VpnIp({10, 0, 0, 7}), 5353, 5353, q).has_value());
  }
}

}  // namespace
}  // namespace vez
