/*
 * Answers name lookups sent over UDP to the mDNS or LLMNR port, for names the routing table knows.
 * answer_local_name_query drives the work: find_local_name_query takes the raw IPv4 packet apart,
 * the routing table turns the name into an address, build_dns_a_response composes a whole IPv4
 * packet in reply, and the device receives it. Anything that does not fit, from a short header to
 * an unknown name, ends in an empty optional and then in false, with nothing written to the
 * device.
 */
#include "vez/pipeline/local_name_answers.hpp"

#include <string_view>

#include "vez/base/utf8_text.hpp"
#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"
#include "ip_header.hpp"

namespace vez {
namespace {

constexpr std::size_t kDnsHeaderSize = 12;
constexpr std::size_t kUdpHeaderSize = 8;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::string_view kLocalSuffix = ".local";

// Reads in network byte order, so the bytes 0x12 0x34 give 0x1234. There is no bounds check: the
// caller must know that at + 1 lies inside the span.
std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

// Walks the length-prefixed labels of the first question and joins them with dots: 4 "host" 5
// "local" 0 becomes "host.local". A message that ends before the closing zero byte gives no
// question.
std::optional<DnsQuestion> parse_dns_question(std::span<const std::uint8_t> message) {
  if (message.size() < kDnsHeaderSize) return std::nullopt;
  // Bytes 4 and 5 hold the number of questions.
  if (read16(message, 4) == 0) return std::nullopt;
  DnsQuestion question;
  std::size_t offset = kDnsHeaderSize;
  while (offset < message.size()) {
    const std::size_t length = message[offset];
    if (length == 0) {
      // The type and the class, two bytes each, must still follow the zero byte.
      if (message.size() - offset - 1 < 4) return std::nullopt;
      question.qtype = read16(message, offset + 1);
      question.qclass = read16(message, offset + 3);
      return question;
    }
    // A length byte with its two top bits set is a compression pointer, not a label; names that
    // use one are refused rather than followed.
    if (length >= 192) return std::nullopt;
    if (offset + 1 + length > message.size()) return std::nullopt;
    const auto label = message.subspan(offset + 1, length);
    const std::string_view label_text(reinterpret_cast<const char*>(label.data()), label.size());
    if (!is_valid_utf8(label_text)) return std::nullopt;
    if (!question.name.empty()) question.name.push_back('.');
    question.name.append(label.begin(), label.end());
    offset += length + 1;
  }
  return std::nullopt;
}

// The one's complement of the one's complement sum of 16-bit words. Folding has to be repeated
// because it can carry again: 0x2FFFE folds to 0x10000, then to 1, and the result is 0xFFFE.
std::uint16_t ipv4_header_checksum(std::span<const std::uint8_t> header) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < header.size(); i += 2) sum += read16(header, i);
  if (header.size() % 2 != 0) sum += static_cast<std::uint32_t>(header.back()) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// The reply runs the other way from the query: it comes from the address being announced and the
// queried port, and goes to the querier's address and port.
std::optional<std::vector<std::uint8_t>> build_dns_a_response(const boost::asio::ip::address_v4& querier,
                                                              const VpnIp& answer, std::uint16_t querier_port,
                                                              std::uint16_t queried_port,
                                                              std::span<const std::uint8_t> query) {
  if (query.size() < kDnsHeaderSize || read16(query, 4) == 0) return std::nullopt;

  // The first question ends 4 bytes (type and class) after the zero byte of its name.
  std::size_t offset = kDnsHeaderSize;
  while (offset < query.size() && query[offset] != 0) offset += 1 + query[offset];
  // The offset now stands on the zero byte of the name, so the question copied below ends at
  // offset + 5.
  if (offset >= query.size() || query.size() - offset - 1 < 4) return std::nullopt;
  const auto question = query.subspan(kDnsHeaderSize, offset + 5 - kDnsHeaderSize);

  // The answer record takes 16 bytes: name pointer 2, type 2, class 2, time to live 4, data length
  // 2, address 4. For "host.local" the question is 16 bytes, the DNS message 12 + 16 + 16 = 44 and
  // the packet 20 + 8 + 44 = 72.
  const std::size_t dns_length = kDnsHeaderSize + question.size() + 16;
  const std::size_t total = kIpv4HeaderSize + kUdpHeaderSize + dns_length;
  if (total > 0xFFFF) return std::nullopt;  // cannot be carried in one IPv4 packet

  std::vector<std::uint8_t> out;
  out.reserve(total);

  // IPv4 header, no options.
  const auto& from = answer.bytes();
  const auto to = querier.to_bytes();
  out.push_back(0x45);
  out.push_back(0);
  put16(out, static_cast<std::uint16_t>(total));
  put16(out, 0x1234);  // identification
  put16(out, 0x4000);  // don't fragment
  out.push_back(128);  // time to live
  out.push_back(kProtocolUdp);
  put16(out, 0);  // checksum, filled in below
  out.insert(out.end(), from.begin(), from.end());
  out.insert(out.end(), to.begin(), to.end());
  // Must run while bytes 10 and 11 are still zero and before anything follows the 20 header bytes
  // it covers.
  const std::uint16_t checksum = ipv4_header_checksum(std::span(out).first(kIpv4HeaderSize));
  out[10] = static_cast<std::uint8_t>(checksum >> 8);
  out[11] = static_cast<std::uint8_t>(checksum);

  // UDP header, no checksum.
  put16(out, queried_port);
  put16(out, querier_port);
  put16(out, static_cast<std::uint16_t>(dns_length + kUdpHeaderSize));
  put16(out, 0);

  // DNS message: the query's identifier, response flags, one question and one answer.
  out.push_back(query[0]);
  out.push_back(query[1]);
  // 0x8000 marks a response; mDNS replies also carry the authoritative bit, 0x0400.
  put16(out, queried_port == kMdnsPort ? 0x8400 : 0x8000);
  put16(out, 1);  // QDCOUNT
  put16(out, 1);  // ANCOUNT
  put16(out, 0);  // NSCOUNT
  put16(out, 0);  // ARCOUNT
  out.insert(out.end(), question.begin(), question.end());
  // A compression pointer to offset 12 of the DNS message, where the copied question starts right
  // after the header.
  put16(out, 0xC00C);  // the question's name
  put16(out, kTypeA);
  put16(out, kClassIn);
  put16(out, static_cast<std::uint16_t>(dns_answer_ttl >> 16));
  put16(out, static_cast<std::uint16_t>(dns_answer_ttl));
  put16(out, 4);
  out.insert(out.end(), from.begin(), from.end());
  return out;
}

std::optional<LocalNameQuery> find_local_name_query(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIpv4HeaderSize) return std::nullopt;
  // The low four bits count 32-bit words, so 0x45 gives 5 * 4 = 20 bytes; options move the UDP
  // header further back.
  const std::size_t header_length = 4u * (packet[0] & 0x0F);
  if (packet[9] != kProtocolUdp || packet.size() < header_length + kUdpHeaderSize) return std::nullopt;
  const std::uint16_t destination_port = read16(packet, header_length + 2);
  if (destination_port != kMdnsPort && destination_port != kLlmnrPort) return std::nullopt;

  // A view into the packet, not a copy, so the packet has to outlive the query returned here.
  const auto dns = packet.subspan(header_length + kUdpHeaderSize);
  auto question = parse_dns_question(dns);
  if (!question || question->qtype != kTypeA) return std::nullopt;

  // The suffix is removed as often as it occurs, so "host.local.local" is looked up as "host". The
  // comparison is case-sensitive.
  std::string name = std::move(question->name);
  while (name.ends_with(kLocalSuffix)) name.resize(name.size() - kLocalSuffix.size());

  LocalNameQuery query;
  query.name = std::move(name);
  query.querier = boost::asio::ip::address_v4({packet[12], packet[13], packet[14], packet[15]});
  query.querier_port = read16(packet, header_length);
  query.queried_port = destination_port;
  query.dns = dns;
  return query;
}

// True means that a reply was built and handed to the device; the outcome of the write itself is
// not passed on.
Task<bool> answer_local_name_query(std::span<const std::uint8_t> packet, const RoutingTable& routing_table,
                                   TunDevice& device) {
  const auto query = find_local_name_query(packet);
  if (!query) co_return false;
  const auto address = routing_table.resolve_hostname(query->name);
  if (!address) co_return false;
  // Kept as a local of the coroutine, so the bytes stay valid while the write is suspended.
  const auto answer =
      build_dns_a_response(query->querier, *address, query->querier_port, query->queried_port, query->dns);
  if (!answer) co_return false;
  log::info(log::kEventLoopTarget, "Intercepted locally resolved name query for '{}' -> {}", query->name,
            *address);
  (void)co_await device.write_packet(*answer);
  co_return true;
}

}  // namespace vez
