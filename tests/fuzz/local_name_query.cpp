// Name queries that applications send into the adapter (mDNS on 5353, LLMNR on 5355), from any
// packet the adapter may hand over. Input: an IPv4 packet as read from the adapter.
//
// A question parsed is always one that the answer builder takes; an answer is a well-formed IPv4
// packet (header checksum, lengths, ports turned round) whose question section is the query's own
// and whose one A record holds the registered address; a packet that is not such a query is left
// to routing, with nothing written.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_ports.hpp"
#include "fuzz_support.hpp"
#include "vez/pipeline/local_name_answers.hpp"

using namespace vez;
using fuzz::check;

namespace {

std::uint16_t read16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

const RoutingTable& names() {
  static const RoutingTable table = [] {
    RoutingTable t;
    t.register_hostname(VpnIp({10, 0, 0, 7}), "Laptop");
    t.register_hostname(VpnIp({10, 0, 0, 8}), "my desk");
    t.register_hostname(VpnIp({10, 0, 0, 9}), "\xC3\xBC" "ber");
    t.register_hostname(VpnIp({10, 0, 0, 10}), "a.b");
    return t;
  }();
  return table;
}

void check_answer(std::span<const std::uint8_t> packet, const LocalNameQuery& query, std::span<const std::uint8_t> answer,
                  VpnIp address) {
  check(answer.size() >= 28 + 12 + 16, "an answer has the headers, the DNS header and the record");
  check(answer[0] == 0x45 && answer[9] == 17, "an answer is IPv4 without options carrying UDP");
  check(ipv4_header_checksum(answer.first(20)) == 0, "the header checksum verifies");
  check(read16(answer, 2) == answer.size() && read16(answer, 24) == answer.size() - 20, "the lengths are the packet's");
  check(std::equal(address.bytes().begin(), address.bytes().end(), answer.begin() + 12), "sent from the name's address");
  check(std::equal(packet.begin() + 12, packet.begin() + 16, answer.begin() + 16), "sent to the querier");
  check(read16(answer, 20) == query.queried_port && read16(answer, 22) == query.querier_port, "the ports turn round");

  const auto dns = answer.subspan(28);
  check(dns[0] == query.dns[0] && dns[1] == query.dns[1], "the answer carries the query's identifier");
  check(read16(dns, 2) == (query.queried_port == kMdnsPort ? 0x8400 : 0x8000), "the flags follow the port");
  check(read16(dns, 4) == 1 && read16(dns, 6) == 1 && read16(dns, 8) == 0 && read16(dns, 10) == 0,
        "one question and one answer");
  const auto asked = parse_dns_question(query.dns);
  const auto echoed = parse_dns_question(dns);
  check(asked && echoed && *asked == *echoed, "the answer's question is the query's");
  const auto record = answer.last(16);
  check(read16(record, 0) == 0xC00C && read16(record, 2) == 1 && read16(record, 4) == 1 && read16(record, 8) == 30 &&
            read16(record, 10) == 4 && std::equal(address.bytes().begin(), address.bytes().end(), record.begin() + 12),
        "one A record for the name's address, TTL 30");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  // The input as a DNS message on its own.
  if (const auto question = parse_dns_question(input)) {
    check(build_dns_a_response(boost::asio::ip::address_v4({192, 168, 1, 2}), VpnIp({10, 0, 0, 7}), 5353, 5353, input)
              .has_value(),
          "every question parsed can be answered");
  }

  // The input as a packet read from the adapter.
  if (size < 20 || (data[0] >> 4) != 4) return 0;
  fuzz::RecordingTun tun;
  const bool consumed = fuzz::run_to_end(answer_local_name_query(input, names(), tun));
  const auto query = find_local_name_query(input);
  const auto address = query ? names().resolve_hostname(query->name) : std::nullopt;
  check(consumed == address.has_value(), "a query is consumed exactly when its name is registered");
  check(tun.written.size() == (consumed ? 1u : 0u), "one answer for a consumed query, nothing otherwise");
  if (query) {
    check(query->queried_port == kMdnsPort || query->queried_port == kLlmnrPort, "only the two name ports");
    check(!query->name.ends_with(".local"), "every trailing .local is gone");
    check(query->dns.data() >= input.data() && query->dns.data() + query->dns.size() == input.data() + input.size(),
          "the DNS bytes are the rest of the packet as read");
  }
  if (consumed) check_answer(input, *query, tun.written.front(), *address);
  return 0;
}
