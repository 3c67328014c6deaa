// The endpoint rules every place that learns peers applies: whether an announced endpoint may
// replace a route's endpoint, which of a peer's two endpoints it is reached at, and where the
// hole-punching datagrams go.
#include "vez/runtime/endpoint_policy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "vez/domain/endpoint.hpp"
#include "vez/runtime/hole_punch.hpp"

namespace vez {
namespace {

using namespace std::chrono_literals;

// Checks the endpoint policy and the hole-punch helpers against tables of address texts and
// expected results. The loops turn the texts into Endpoint values and name each case through
// SCOPED_TRACE, so a failure shows which row broke. Time comes from a ManualClock handed to
// should_update_endpoint, so the 20-second limit is tested to the millisecond without sleeping. A
// text that at() cannot parse records a failure and yields a default Endpoint, so the remaining
// rows still run.
Endpoint at(const char* text) {
  auto endpoint = parse_socket_address(text);
  EXPECT_TRUE(endpoint) << text;
  return endpoint.value_or(Endpoint{});
}

TEST(ShouldUpdateEndpointTest, DecidesByAddressPortAndAge) {
  struct Case {
    const char* name;
    std::optional<const char*> current;
    const char* candidate;
    std::optional<std::chrono::milliseconds> heard_ago;  // none: never heard from
    bool expected;
  };
  const std::vector<Case> cases{
      {"no_current_endpoint", std::nullopt, "203.0.113.7:40000", std::nullopt, true},
      {"no_current_endpoint_recently_heard", std::nullopt, "203.0.113.7:40000", 1s, true},
      {"same_endpoint_never_heard", "203.0.113.7:40000", "203.0.113.7:40000", std::nullopt, false},
      {"same_endpoint_long_ago", "203.0.113.7:40000", "203.0.113.7:40000", 3600s, false},
      {"other_port_never_heard", "203.0.113.7:40000", "203.0.113.7:40001", std::nullopt, true},
      {"other_port_heard_19s_ago", "203.0.113.7:40000", "203.0.113.7:40001", 19s, false},
      {"other_port_heard_19_9s_ago", "203.0.113.7:40000", "203.0.113.7:40001", 19900ms, false},
      {"other_port_heard_20s_ago", "203.0.113.7:40000", "203.0.113.7:40001", 20s, true},
      {"other_port_heard_in_the_future", "203.0.113.7:40000", "203.0.113.7:40001", -60s, false},
      {"ipv6_other_port_heard_5s_ago", "[2001:db8::1]:1", "[2001:db8::1]:2", 5s, false},
      {"private_to_public", "192.168.1.5:51820", "203.0.113.7:40000", 3600s, false},
      {"private_to_public_never_heard", "192.168.1.5:51820", "203.0.113.7:40000", std::nullopt, false},
      {"private_to_ipv6", "192.168.1.5:51820", "[2001:db8::1]:51820", std::nullopt, false},
      {"private_to_private", "10.0.0.2:51820", "172.20.0.3:51820", std::nullopt, true},
      {"just_outside_172_16_to_public", "172.32.0.1:51820", "203.0.113.7:40000", std::nullopt, true},
      {"first_of_172_16_to_public", "172.16.0.1:51820", "203.0.113.7:40000", std::nullopt, false},
      {"last_of_172_16_to_public", "172.31.255.255:51820", "203.0.113.7:40000", std::nullopt, false},
      {"cgnat_is_not_private", "100.64.0.1:51820", "203.0.113.7:40000", std::nullopt, true},
      {"link_local_is_not_private", "169.254.1.1:51820", "203.0.113.7:40000", std::nullopt, true},
      {"loopback_is_not_private", "127.0.0.2:51820", "203.0.113.7:40000", std::nullopt, true},
      {"public_to_private", "203.0.113.7:40000", "192.168.1.5:51820", 1s, true},
      {"ipv6_to_public", "[2001:db8::1]:51820", "203.0.113.7:40000", 1s, true},
      {"mapped_ipv6_is_another_address", "[::ffff:203.0.113.7]:40000", "203.0.113.7:40000", 1s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    std::optional<MonotonicInstant> last_seen;
    // A negative age puts last_seen ahead of the clock: -60s gives now + 60 s, so the elapsed time
    // is below 20 s and the port change is refused.
    if (c.heard_ago) last_seen = clock.now() - *c.heard_ago;
    std::optional<Endpoint> current;
    if (c.current) current = at(*c.current);
    EXPECT_EQ(should_update_endpoint(current, at(c.candidate), last_seen, clock), c.expected);
  }
}

// At 19999 ms the port change is still refused; one more millisecond makes the age exactly 20000
// ms and it is accepted. Reading the system clock instead would fail the last check.
TEST(ShouldUpdateEndpointTest, TheSwitchDelayRunsOnTheGivenClock) {
  ManualClock clock;
  const MonotonicInstant heard = clock.now();
  const auto current = at("203.0.113.7:40000");
  const auto candidate = at("203.0.113.7:40001");
  clock.advance(19999ms);
  EXPECT_FALSE(should_update_endpoint(current, candidate, heard, clock));
  clock.advance(1ms);
  EXPECT_TRUE(should_update_endpoint(current, candidate, heard, clock));
}

TEST(ChoosePeerEndpointTest, PrivateEndpointOnlyBehindTheSameAddress) {
  struct Case {
    const char* name;
    const char* peer_public;
    const char* private_text;
    std::optional<const char*> own_public;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"same_address_private_endpoint", "203.0.113.7:40000", "192.168.1.20:51820", "203.0.113.7:51999",
       "192.168.1.20:51820"},
      {"same_address_private_ipv6", "203.0.113.7:40000", "[fd00::20]:51820", "203.0.113.7:1", "[fd00::20]:51820"},
      {"same_address_unspecified_private", "203.0.113.7:40000", "0.0.0.0:51820", "203.0.113.7:1",
       "203.0.113.7:40000"},
      {"same_address_unspecified_ipv6_private", "203.0.113.7:40000", "[::]:51820", "203.0.113.7:1",
       "203.0.113.7:40000"},
      {"same_address_no_private", "203.0.113.7:40000", "", "203.0.113.7:1", "203.0.113.7:40000"},
      {"same_address_unparsable_private", "203.0.113.7:40000", "192.168.1.20", "203.0.113.7:1",
       "203.0.113.7:40000"},
      {"same_address_private_with_junk", "203.0.113.7:40000", "192.168.1.20:51820 ", "203.0.113.7:1",
       "203.0.113.7:40000"},
      {"other_address", "203.0.113.7:40000", "192.168.1.20:51820", "198.51.100.1:40000", "203.0.113.7:40000"},
      {"own_public_unknown", "203.0.113.7:40000", "192.168.1.20:51820", std::nullopt, "203.0.113.7:40000"},
      {"own_ipv6_peer_ipv4", "203.0.113.7:40000", "192.168.1.20:51820", "[::ffff:203.0.113.7]:1",
       "203.0.113.7:40000"},
      {"both_ipv6_same_address", "[2001:db8::7]:40000", "192.168.1.20:51820", "[2001:db8::7]:2",
       "192.168.1.20:51820"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Endpoint> own;
    if (c.own_public) own = at(*c.own_public);
    // The private text goes straight to parse_socket_address, because at() would report a failure
    // for the rows that are meant not to parse.
    EXPECT_EQ(choose_peer_endpoint(at(c.peer_public), parse_socket_address(c.private_text), own), at(c.expected));
  }
}

TEST(HolePunchTest, PredictedPortsWrapAndSkipPortZero) {
  struct Case {
    const char* name;
    std::uint16_t port;
    std::vector<std::uint16_t> expected;  // in the order of the offsets, port 0 left out
  };
  // Offsets run from -15 to 15 without 0, and ports wrap modulo 65536. For port 10, offset -15
  // gives -5, which becomes 65531, and -10 lands on 0 and is dropped, leaving 29 ports. For 65535,
  // +1 lands on 0 and +2 gives 1. Port 16 keeps all 30, since 16 - 15 is 1.
  const std::vector<Case> cases{
      {"middle_of_the_range", 40000, {39985, 39986, 39987, 39988, 39989, 39990, 39991, 39992, 39993, 39994,
                                      39995, 39996, 39997, 39998, 39999, 40001, 40002, 40003, 40004, 40005,
                                      40006, 40007, 40008, 40009, 40010, 40011, 40012, 40013, 40014, 40015}},
      {"port_10_wraps_down", 10, {65531, 65532, 65533, 65534, 65535, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                  11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}},
      {"port_65535_wraps_up", 65535, {65520, 65521, 65522, 65523, 65524, 65525, 65526, 65527, 65528, 65529,
                                      65530, 65531, 65532, 65533, 65534, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                      12, 13, 14}},
      {"port_16_just_clear_of_zero", 16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint16_t> ports;
    for (std::int32_t offset : port_prediction_offsets) {
      // predicted_port answers none when the sum lands on port 0. Comparing whole vectors
      // afterwards checks the order as well as the values.
      if (auto port = predicted_port(c.port, offset)) ports.push_back(*port);
    }
    EXPECT_EQ(ports, c.expected);
  }
}

// An IPv6 endpoint also maps to the IPv4 broadcast address, as IPv6 has no broadcast; just its
// port is carried over.
TEST(HolePunchTest, BroadcastGoesToTheEndpointsPortForBothFamilies) {
  EXPECT_EQ(broadcast_destination(at("203.0.113.7:40000")), at("255.255.255.255:40000"));
  EXPECT_EQ(broadcast_destination(at("[2001:db8::1]:51820")), at("255.255.255.255:51820"));
  // The extra parentheses keep the comma in the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ(punch_payload, (std::array<std::uint8_t, 1>{0x01}));
}

}  // namespace
}  // namespace vez
