/*
 * Checks the STUN message code on bytes in memory, with no socket involved. Small builders make
 * address values, wrap them in attributes and put a header in front, which also allows datagrams
 * that are wrong in one chosen place. A table then pairs such datagrams with the transaction ID
 * given to the parser and the endpoint it should find, or nothing. Two shorter tests cover the
 * request's layout and the uniqueness of new IDs.
 */
#include "vez/transport/stun_message.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vez::stun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// RFC 5769 section 2.2: sample IPv4 Binding response (SOFTWARE, XOR-MAPPED-ADDRESS 192.0.2.1:32853,
// MESSAGE-INTEGRITY, FINGERPRINT).
const Bytes kRfc5769Response{
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
// The same bytes as at offsets 8 to 19 of the sample, after type (2), length (2) and cookie (4).
constexpr TransactionId kRfc5769Id{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

constexpr TransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// Differs from `kId` in the last byte alone, so a comparison that stops early would take one for
// the other.
constexpr TransactionId kOtherId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13};

// One attribute: type, declared length, value bytes; padded with zeros to a multiple of 4 unless
// `pad` is off (the last attribute of a datagram need not be padded).
struct Attribute {
  std::uint16_t type;
  Bytes value;
  // Lets the length field disagree with the value, such as 200 declared for 4 bytes; when unset,
  // the value's real size is written.
  std::optional<std::uint16_t> declared_length = std::nullopt;
  bool pad = true;
};

// `header_length` stays 0 by default even when attributes follow, so a parser that trusted that
// field would find no address in the ordinary cases either.
Bytes answer(std::uint16_t type, const TransactionId& id, std::initializer_list<Attribute> attributes,
             std::uint16_t header_length = 0) {
  Bytes out{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
            static_cast<std::uint8_t>(header_length >> 8), static_cast<std::uint8_t>(header_length)};
  out.insert(out.end(), kMagicCookie.begin(), kMagicCookie.end());
  out.insert(out.end(), id.begin(), id.end());
  for (const auto& a : attributes) {
    // The length leaves out the padding: a 5-byte value declares 5 but takes up 8 bytes.
    std::uint16_t length = a.declared_length.value_or(static_cast<std::uint16_t>(a.value.size()));
    out.push_back(static_cast<std::uint8_t>(a.type >> 8));
    out.push_back(static_cast<std::uint8_t>(a.type));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), a.value.begin(), a.value.end());
    // Padding by the total size works because the header is 20 bytes and earlier attributes end on
    // a multiple of 4. An attribute with `pad` off therefore has to come last.
    if (a.pad)
      while (out.size() % 4 != 0) out.push_back(0);
  }
  return out;
}

Bytes success(std::initializer_list<Attribute> attributes) {
  return answer(kBindingSuccessResponse, kId, attributes);
}

// Address attribute values: reserved, family, port, address.
Bytes ipv4_value(std::uint16_t port, std::array<std::uint8_t, 4> address) {
  // The port goes high byte first: 5000 is 0x1388, written as 0x13, 0x88.
  return {0, kFamilyIpv4, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), address[0],
          address[1], address[2], address[3]};
}
Bytes xored_ipv4_value(std::uint16_t port, std::array<std::uint8_t, 4> address) {
  port ^= 0x2112;
  for (std::size_t i = 0; i < 4; ++i) address[i] ^= kMagicCookie[i];
  return ipv4_value(port, address);
}
Bytes ipv6_value(std::uint16_t port) {
  // Family 2 with a 16-byte address. The port is not XORed, which does not matter because the
  // cases using this value expect it to be passed over.
  Bytes v{0, 0x02, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  for (int i = 0; i < 16; ++i) v.push_back(static_cast<std::uint8_t>(0x20 + i));
  return v;
}

Endpoint endpoint(const char* address, std::uint16_t port) {
  return Endpoint(boost::asio::ip::make_address_v4(address), port);
}

Bytes with_tail_cut(Bytes bytes, std::size_t cut) {
  // `cut` must not exceed the size, or the unsigned subtraction wraps round to a huge length.
  bytes.resize(bytes.size() - cut);
  return bytes;
}

TEST(StunMessageTest, BindingRequestLayout) {
  const TransactionId id = new_transaction_id();
  const BindingRequest request = make_binding_request(id);
  // Request type 0x0001, length 0 as no attributes follow, then the magic cookie; the ID starts
  // right after, at offset 8.
  const std::array<std::uint8_t, 8> head{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), request.begin()));
  EXPECT_TRUE(std::equal(id.begin(), id.end(), request.begin() + 8));
}

TEST(StunMessageTest, EveryRequestGetsAFreshTransactionId) {
  std::set<TransactionId> seen;
  for (int i = 0; i < 256; ++i) seen.insert(new_transaction_id());
  // The set drops duplicates, so a single repeated ID would leave 255.
  EXPECT_EQ(seen.size(), 256u);
}

struct ParseCase {
  std::string name;
  Bytes datagram;
  // The ID handed to the parser, which may differ from the one inside the datagram.
  TransactionId id;
  std::optional<Endpoint> expected;
};

TEST(StunMessageTest, ParsesBindingAnswers) {
  // The two attributes carry different endpoints, so the result shows which of them the parser
  // used.
  const Attribute xor_a{kXorMappedAddress, xored_ipv4_value(40000, {203, 0, 113, 5})};
  const Attribute mapped_b{kMappedAddress, ipv4_value(5000, {198, 51, 100, 7})};
  const Endpoint a = endpoint("203.0.113.5", 40000);
  const Endpoint b = endpoint("198.51.100.7", 5000);

  // The first usable IPv4 address wins, whichever of the two attribute types holds it. An
  // attribute that overruns the datagram ends the search: declaring 200 bytes in a 40-byte
  // datagram hides the good address after it, but not one found before it. In the port e3fa case,
  // 0xE3FA ^ 0x2112 is 0xC2E8 = 49896, and 5e 12 a4 43 ^ 21 12 a4 42 is 7f 00 00 01. The cuts
  // count from 32 bytes for one address attribute, so cutting 9 leaves the 20-byte header and 3
  // bytes.
  const std::vector<ParseCase> cases{
      {"rfc5769_sample_with_its_transaction_id", kRfc5769Response, kRfc5769Id, endpoint("192.0.2.1", 32853)},
      {"rfc5769_sample_with_another_transaction_id", kRfc5769Response, kId, std::nullopt},
      {"xor_decoding_of_port_e3fa_and_5e12a443",
       success({{kXorMappedAddress, {0, 1, 0xE3, 0xFA, 0x5E, 0x12, 0xA4, 0x43}}}), kId,
       endpoint("127.0.0.1", 49896)},
      {"mapped_address_taken_as_it_is", success({mapped_b}), kId, b},
      {"mapped_address_before_xor_mapped_address_wins", success({mapped_b, xor_a}), kId, b},
      {"xor_mapped_address_before_mapped_address_wins", success({xor_a, mapped_b}), kId, a},
      {"ipv6_only_answer", success({{kXorMappedAddress, ipv6_value(40000)}}), kId, std::nullopt},
      {"ipv6_mapped_then_ipv4_mapped", success({{kXorMappedAddress, ipv6_value(40000)}, mapped_b}), kId, b},
      {"xor_mapped_of_length_7_skipped_for_following_mapped",
       success({{kXorMappedAddress, Bytes(xor_a.value.begin(), xor_a.value.end() - 1)}, mapped_b}), kId, b},
      {"length_5_attribute_padded_to_8", success({{0x8022, {'a', 'b', 'c', 'd', 'e'}}, xor_a}), kId, a},
      {"address_value_longer_than_8_is_usable", success({{kMappedAddress, [] {
                                                            Bytes v = ipv4_value(5000, {198, 51, 100, 7});
                                                            // Makes a 12-byte value; the first 8 bytes are read
                                                            // and the rest ignored.
                                                            v.insert(v.end(), {9, 9, 9, 9});
                                                            return v;
                                                          }()}}),
       kId, b},
      {"overrunning_attribute_before_address",
       success({{0x8022, {'a', 'b', 'c', 'd'}, std::uint16_t{200}}, xor_a}), kId, std::nullopt},
      {"address_value_cut_short_by_datagram_end", with_tail_cut(success({xor_a}), 1), kId, std::nullopt},
      {"usable_address_before_overrunning_attribute",
       success({xor_a, {0x8022, {'a', 'b', 'c', 'd'}, std::uint16_t{200}}}), kId, a},
      {"last_attribute_unpadded", success({{0x8022, {'x'}}, {kMappedAddress, ipv4_value(5000, {198, 51, 100, 7}),
                                                              std::nullopt, false}}),
       kId, b},
      {"wrong_transaction_id", answer(kBindingSuccessResponse, kOtherId, {xor_a}), kId, std::nullopt},
      {"binding_error_response", answer(0x0111, kId, {xor_a}), kId, std::nullopt},
      {"binding_request_echoed", answer(kBindingRequest, kId, {xor_a}), kId, std::nullopt},
      {"header_length_field_is_not_read", answer(kBindingSuccessResponse, kId, {xor_a}, 0xffff), kId, a},
      {"wrong_magic_cookie", [&] {
         Bytes d = success({xor_a});
         // Byte 7 is the last cookie byte, 0x42 in a valid message.
         d[7] = 0x43;
         return d;
       }(),
       kId, std::nullopt},
      {"header_only", success({}), kId, std::nullopt},
      {"header_and_three_bytes", Bytes(with_tail_cut(success({xor_a}), 9)), kId, std::nullopt},
      {"nineteen_bytes", with_tail_cut(success({}), 1), kId, std::nullopt},
      {"only_unknown_attributes", success({{0x8022, {'a', 'b', 'c', 'd'}}, {0x8028, {1, 2, 3, 4}}}), kId,
       std::nullopt},
      {"empty_datagram", Bytes{}, kId, std::nullopt},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Endpoint> got = parse_binding_answer(c.datagram, c.id);
    // Stops at a mismatch, so that past this line `got` and `expected` are both set or both empty
    // and the dereferences below are valid.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
      EXPECT_TRUE(got->address().is_v4());
    }
  }
}

}  // namespace
}  // namespace vez::stun
