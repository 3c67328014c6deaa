#pragma once
// Local answers to name queries: an mDNS (UDP 5353) or LLMNR (UDP 5355) query for the A record of
// a registered device name, sent into the adapter, is answered by the egress loop itself with an
// IPv4 packet that looks as if the named peer had answered. These are the pure parts: finding the
// query in a packet, parsing its question and building the answer packet. All multi-byte fields
// on the wire are big-endian.
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vez/domain/routing_table.hpp"
#include "vez/domain/vpn_ip.hpp"
#include "vez/ports/tun_device.hpp"

namespace vez {

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::uint16_t kLlmnrPort = 5355;
inline constexpr std::uint32_t dns_answer_ttl = 30;  // seconds

// The first question of a DNS message.
struct DnsQuestion {
  std::string name;  // its labels, UTF-8, joined with "."
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;

  friend bool operator==(const DnsQuestion&, const DnsQuestion&) = default;
};

// The first question of `message`; none for a message shorter than 12 bytes, QDCOUNT 0, a
// compression pointer in the name, a label that is not UTF-8 or that runs past the end, or a
// name without its zero byte or without the 4 bytes of type and class after it.
std::optional<DnsQuestion> parse_dns_question(std::span<const std::uint8_t> message);

// A whole IPv4 packet (IPv4 header, UDP header, DNS message) that answers `query` with one A record
// for `answer`, sent from `answer`:`queried_port` to `querier`:`querier_port`. None when the query
// has QDCOUNT 0 or its first question does not end inside the message.
std::optional<std::vector<std::uint8_t>> build_dns_a_response(const boost::asio::ip::address_v4& querier,
                                                              const VpnIp& answer, std::uint16_t querier_port,
                                                              std::uint16_t queried_port,
                                                              std::span<const std::uint8_t> query);

// An A query to port 5353 or 5355 found in an IPv4 packet read from the adapter.
struct LocalNameQuery {
  std::string name;  // the question's name with every trailing ".local" removed
  boost::asio::ip::address_v4 querier;
  std::uint16_t querier_port = 0;
  std::uint16_t queried_port = 0;
  std::span<const std::uint8_t> dns;  // the DNS bytes inside `packet`
};

// The query carried by `packet` (an IPv4 packet of at least 20 bytes, as read), or none when the
// packet is not a UDP datagram to port 5353 or 5355 carrying a parseable A question. Only the
// length read is trusted: the IPv4 total length and the UDP length and checksum are not consulted.
std::optional<LocalNameQuery> find_local_name_query(std::span<const std::uint8_t> packet);

// The egress loop's interception step for one IPv4 packet read from the adapter: when it is a
// name query for a name that `routing_table` resolves, the answer is written to `device` (its
// outcome ignored) and the packet is consumed (true). Otherwise the packet is left to routing.
Task<bool> answer_local_name_query(std::span<const std::uint8_t> packet, const RoutingTable& routing_table,
                                   TunDevice& device);

// The RFC 791 header checksum of `header` (its checksum field taken as it is): 0 for a header
// whose checksum field is correct.
std::uint16_t ipv4_header_checksum(std::span<const std::uint8_t> header);

}  // namespace vez
