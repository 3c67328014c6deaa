/*
 * Drives a RoutingTable through its public calls and reads the outcome back through its getters.
 * Routes are looked up by VPN address, while endpoint updates, touches and direct activity are
 * given by peer, so one call can affect several routes. A hand-moved clock supplies the time,
 * which lets the tests hit the five-second and thirty-second limits exactly without waiting. Names
 * and direct activity are kept apart from the routes, and several tests check what outlives a
 * route or is removed with it.
 */
#include "vez/domain/routing_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

namespace vez {
namespace {

using namespace std::chrono_literals;

// The tests need only two keys that differ, so that a replaced key shows up when whole entries are
// compared.
const std::vector<std::uint8_t> kKeyA(32, 0xAA);
const std::vector<std::uint8_t> kKeyB(32, 0xBB);

// Takes a numeric IPv4 or IPv6 address; make_address throws on anything else, which fails the test
// at once.
Endpoint endpoint(const char* address, unsigned short port) {
  return Endpoint(boost::asio::ip::make_address(address), port);
}

// Only the last byte varies: ip(2) is 10.0.0.2.
VpnIp ip(std::uint8_t last) { return VpnIp({10, 0, 0, last}); }

// GoogleTest builds a new fixture for each test, so routes, names and clock changes do not carry
// over from one test to the next.
class RoutingTableTest : public ::testing::Test {
 protected:
  // Must stay declared before the table: members are initialised in declaration order, and the
  // table is built from this pointer.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  RoutingTable table{clock};
  PeerId alice = PeerId::generate();
  PeerId bob = PeerId::generate();
};

TEST_F(RoutingTableTest, AddRouteReplacesTheWholeRoute) {
  table.add_route(ip(2), alice, kKeyA, endpoint("192.0.2.1", 4000));
  // Gives the route a last-seen time, so that the check after the replacement proves it was
  // cleared and not merely unset from the start.
  table.update_endpoint(alice, endpoint("192.0.2.9", 4009));
  ASSERT_TRUE(table.get_last_seen(ip(2)));

  // Same address, other peer, no endpoint: nothing of the old route may remain, and the list must
  // still hold one entry.
  table.add_route(ip(2), bob, kKeyB, std::nullopt);

  const auto routes = table.list_routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0], (RouteEntry{ip(2), bob, kKeyB, std::nullopt}));
  EXPECT_EQ(table.get_peer_id(ip(2)), bob);
  EXPECT_EQ(table.get_endpoint(ip(2)), std::nullopt);
  EXPECT_EQ(table.get_last_seen(ip(2)), std::nullopt);
}

// Whether a direct datagram from a new source moves the endpoint: only once the current one has
// been silent for five seconds; a datagram from the current endpoint keeps it talking.
TEST_F(RoutingTableTest, ANewSourceTakesOverOnlyASilentEndpoint) {
  struct Case {
    const char* name;
    bool current_heard;                // a datagram came from the current endpoint...
    std::chrono::milliseconds silent;  // ...this long before the new source's datagram
    bool moves;
  };
  // The limit is inclusive: 4900 ms of silence keeps the endpoint and 5000 ms gives it up. An
  // endpoint that was not heard from needs no silence at all.
  const std::array<Case, 5> cases{{
      {"an endpoint never heard from (as the server gave it)", false, 0ms, true},
      {"the current endpoint heard just now", true, 0ms, false},
      {"heard 4.9 s ago", true, 4900ms, false},
      {"silent for 5 s", true, 5000ms, true},
      {"silent for a minute", true, 60000ms, true},
  }};
  const auto current = endpoint("192.0.2.1", 4000);
  const auto elsewhere = endpoint("203.0.113.66", 4000);
  for (const Case& c : cases) {
    // A new table per case keeps earlier last-seen times out, while the shared clock simply runs
    // on.
    RoutingTable t{clock};
    t.add_route(ip(2), alice, kKeyA, current);
    // A second route of the same peer shows that the decision applies to both of its addresses.
    t.add_route(ip(3), alice, kKeyA, current);
    // The address is already the current one, so this only records the moment it was heard.
    if (c.current_heard) t.update_endpoint(alice, current);
    clock->advance(c.silent);
    t.update_endpoint(alice, elsewhere);
    for (const VpnIp addr : {ip(2), ip(3)}) {
      EXPECT_EQ(t.get_endpoint(addr), c.moves ? elsewhere : current) << c.name;
      EXPECT_EQ(t.get_last_seen(addr), clock->now()) << c.name << ": the peer counts as heard either way";
    }
  }
  // Once moved, the new endpoint is the one that must fall silent.
  RoutingTable t{clock};
  // Timeline in seconds: the new source takes over at 0, the old one is refused at 1, the new one
  // is heard at 4, the old one is refused at 8 and accepted at 13.
  t.add_route(ip(2), alice, kKeyA, current);
  t.update_endpoint(alice, elsewhere);
  clock->advance(1s);
  t.update_endpoint(alice, current);
  EXPECT_EQ(t.get_endpoint(ip(2)), elsewhere);
  clock->advance(3s);
  t.update_endpoint(alice, elsewhere);  // still talking: it stays
  clock->advance(4s);
  t.update_endpoint(alice, current);
  // Eight seconds after the takeover but only four after the last datagram from this endpoint, so
  // silence is counted from that datagram.
  EXPECT_EQ(t.get_endpoint(ip(2)), elsewhere);
  clock->advance(5s);
  t.update_endpoint(alice, current);
  EXPECT_EQ(t.get_endpoint(ip(2)), current);
}

TEST_F(RoutingTableTest, ARouteIsListedWhenAddedAndWhenMarked) {
  EXPECT_EQ(table.get_listed_at(ip(2)), std::nullopt);
  table.add_route(ip(2), alice, kKeyA, endpoint("192.0.2.1", 4000));
  const auto added = clock->now();
  EXPECT_EQ(table.get_listed_at(ip(2)), added);
  // Moves the clock away from the time of adding, so that a listing time wrongly renewed by the
  // datagram below would show.
  clock->advance(7s);
  table.mark_listed(ip(3));  // no route: nothing
  EXPECT_EQ(table.get_listed_at(ip(3)), std::nullopt);
  table.update_endpoint(alice, endpoint("192.0.2.1", 4000));
  EXPECT_EQ(table.get_listed_at(ip(2)), added) << "a datagram is no listing";
  table.mark_listed(ip(2));
  EXPECT_EQ(table.get_listed_at(ip(2)), clock->now());
}

// A full list that began before an event does not remove what the event announced; what it did
// not list and nobody listed since goes, with its names.
TEST_F(RoutingTableTest, AFullListRemovesOnlyRoutesNotListedSinceItBegan) {
  table.add_route(ip(2), alice, kKeyA, endpoint("192.0.2.2", 4000));  // listed by the full list
  table.add_route(ip(3), bob, kKeyB, endpoint("192.0.2.3", 4000));    // gone from the network
  table.add_route(ip(4), bob, kKeyB, endpoint("192.0.2.4", 4000));    // re-announced meanwhile
  table.register_hostname(ip(3), "gone");
  // Taken after three routes were added and before the later add and mark. The clock stands still
  // in this test, so this number, not the time, tells earlier listings from later ones.
  const std::uint64_t began = table.generation();
  table.add_route(ip(5), alice, kKeyA, endpoint("192.0.2.5", 4000));  // joined meanwhile
  table.mark_listed(ip(4));

  const auto removed = table.remove_unlisted({ip(2)}, began);

  EXPECT_EQ(removed, std::vector<VpnIp>{ip(3)});
  auto kept = table.list_routes();
  std::vector<VpnIp> addresses;
  for (const auto& route : kept) addresses.push_back(route.vpn_ip);
  // Sorted first, so the test does not depend on the order in which routes are listed.
  std::ranges::sort(addresses);
  EXPECT_EQ(addresses, (std::vector<VpnIp>{ip(2), ip(4), ip(5)}));
  EXPECT_EQ(table.resolve_hostname("gone"), std::nullopt);
  // A list that begins now and names nobody removes everything.
  EXPECT_EQ(table.remove_unlisted({}, table.generation()).size(), 3u);
  EXPECT_TRUE(table.list_routes().empty());
}

// get_endpoint answers nullopt in both cases; a caller who must tell them apart can ask
// get_peer_id, which knows the peer of a route without an endpoint.
TEST_F(RoutingTableTest, MissingRouteAndRouteWithoutEndpointLookAlike) {
  table.add_route(ip(2), alice, kKeyA, std::nullopt);
  EXPECT_EQ(table.get_endpoint(ip(2)), std::nullopt);
  EXPECT_EQ(table.get_endpoint(ip(3)), std::nullopt);
  EXPECT_EQ(table.get_peer_id(ip(2)), alice);
  EXPECT_EQ(table.get_peer_id(ip(3)), std::nullopt);
  EXPECT_EQ(table.get_last_seen(ip(3)), std::nullopt);
}

TEST_F(RoutingTableTest, UpdateEndpointChangesEveryRouteOfThePeerAndNoOther) {
  table.add_route(ip(2), alice, kKeyA, endpoint("192.0.2.1", 4000));
  // A route without an endpoint gains one from the update, just as the other route has its own
  // replaced.
  table.add_route(ip(3), alice, kKeyA, std::nullopt);
  table.add_route(ip(4), bob, kKeyB, endpoint("192.0.2.4", 4004));
  const auto moved = endpoint("198.51.100.7", 5000);

  table.update_endpoint(alice, moved);

  for (auto addr : {ip(2), ip(3)}) {
    EXPECT_EQ(table.get_endpoint(addr), moved);
    EXPECT_EQ(table.get_last_seen(addr), clock->now());
  }
  EXPECT_EQ(table.get_endpoint(ip(4)), endpoint("192.0.2.4", 4004));
  EXPECT_EQ(table.get_last_seen(ip(4)), std::nullopt);

  const auto before = table.list_routes();
  // A peer without routes changes nothing: no route is created, and the entries compare equal
  // before and after.
  table.update_endpoint(PeerId::generate(), moved);
  auto after = table.list_routes();
  auto by_ip = [](const RouteEntry& a, const RouteEntry& b) { return a.vpn_ip < b.vpn_ip; };
  auto sorted_before = before;
  std::ranges::sort(sorted_before, by_ip);
  std::ranges::sort(after, by_ip);
  EXPECT_EQ(after, sorted_before);
}

TEST_F(RoutingTableTest, TouchPeerSetsLastSeenOnly) {
  table.add_route(ip(2), alice, kKeyA, endpoint("192.0.2.1", 4000));
  table.add_route(ip(3), bob, kKeyB, std::nullopt);
  // Makes the time of the touch differ from the time the routes were added.
  clock->advance(5s);

  table.touch_peer(alice);

  EXPECT_EQ(table.get_last_seen(ip(2)), clock->now());
  EXPECT_EQ(table.get_endpoint(ip(2)), endpoint("192.0.2.1", 4000));
  EXPECT_EQ(table.get_last_seen(ip(3)), std::nullopt);
  EXPECT_FALSE(table.is_direct_active(alice));  // relayed traffic is no direct activity
}

TEST_F(RoutingTableTest, RemoveRouteRemovesItsNamesButKeepsActivity) {
  table.add_route(ip(2), alice, kKeyA, endpoint("192.0.2.1", 4000));
  table.register_hostname(ip(2), "laptop");
  table.register_hostname(ip(2), "alias");
  // A name may be registered for an address that has no route.
  table.register_hostname(ip(3), "desktop");
  table.record_direct_activity(alice);

  table.remove_route(ip(2));

  EXPECT_TRUE(table.list_routes().empty());
  EXPECT_EQ(table.resolve_hostname("laptop"), std::nullopt);
  EXPECT_EQ(table.resolve_hostname("alias"), std::nullopt);
  EXPECT_EQ(table.resolve_hostname("desktop"), ip(3));
  // Direct activity belongs to the peer, not to the route, so it outlasts the removal of the
  // peer's only route.
  EXPECT_TRUE(table.is_direct_active(alice));

  // No route for 10.0.0.3, yet its names go.
  table.remove_route(ip(3));
  EXPECT_EQ(table.resolve_hostname("desktop"), std::nullopt);
}

TEST_F(RoutingTableTest, NamesResolveThroughNormalisation) {
  struct Case {
    const char* what;
    const char* registered;
    const char* asked;
    bool found;
  };
  // Both the registered and the asked name are normalised, then compared whole. "My Laptop" and
  // "my_laptop" both become "my-laptop", but "my.laptop" keeps its full stop and misses.
  constexpr std::array cases{
      Case{"same text", "My Laptop", "My Laptop", true},
      Case{"upper case", "My Laptop", "MY LAPTOP", true},
      Case{"underscore", "My Laptop", "my_laptop", true},
      Case{"hyphen", "My Laptop", "my-laptop", true},
      Case{"other separator", "My Laptop", "my.laptop", false},
      Case{"two blanks are two hyphens", "  ", "--", true},
      Case{"same non-ASCII capital", "\xC3\x9C" "ber", "\xC3\x9C" "BER", true},
      Case{"non-ASCII capital is not folded", "\xC3\x9C" "ber", "\xC3\xBC" "ber", false},
      Case{"a prefix is not a match", "laptop", "lap", false},
  };
  for (const auto& c : cases) {
    // A new table per case, so a name from an earlier row cannot answer for this one; no clock is
    // passed, as names do not depend on time here.
    RoutingTable fresh;
    fresh.register_hostname(ip(7), c.registered);
    EXPECT_EQ(fresh.resolve_hostname(c.asked), c.found ? std::optional(ip(7)) : std::nullopt) << c.what;
  }
}

TEST_F(RoutingTableTest, EmptyNameIsIgnoredAndNamesMoveToTheLatestAddress) {
  table.register_hostname(ip(2), "");
  EXPECT_EQ(table.resolve_hostname(""), std::nullopt);

  table.register_hostname(ip(2), "server");
  table.register_hostname(ip(3), "SERVER");
  EXPECT_EQ(table.resolve_hostname("server"), ip(3));
  // Removing the earlier address must not take along a name that has since moved to another one.
  table.remove_route(ip(2));
  EXPECT_EQ(table.resolve_hostname("server"), ip(3));
}

TEST_F(RoutingTableTest, DirectActivityLastsLessThanThirtyWholeSeconds) {
  struct Case {
    const char* what;
    // Signed and fine enough to hold both the step back of ten seconds and the value one
    // nanosecond short of the limit.
    std::chrono::steady_clock::duration elapsed;
    bool active;
  };
  constexpr std::array cases{
      Case{"just recorded", 0ms, true},
      Case{"29 s", 29s, true},
      Case{"29.999 s", 29999ms, true},
      Case{"29.999999999 s", 30s - 1ns, true},
      Case{"30 s", 30s, false},
      Case{"31 s", 31s, false},
      Case{"an instant in the future counts as zero", -10s, true},
  };
  for (const auto& c : cases) {
    const MonotonicInstant start = clock->now();
    table.record_direct_activity(alice);
    // Sets the clock outright so that the last row can put the present before the recorded
    // instant.
    clock->set(start + c.elapsed);
    EXPECT_EQ(table.is_direct_active(alice), c.active) << c.what;
    // Starts the next case an hour on, long after this activity has run out.
    clock->set(start + 1h);
  }
  EXPECT_FALSE(table.is_direct_active(bob));
}

TEST_F(RoutingTableTest, RecordingAgainRestartsTheWindow) {
  table.record_direct_activity(alice);
  clock->advance(25s);
  table.record_direct_activity(alice);
  clock->advance(25s);
  // 50 seconds after the first record but 25 after the second: only the latest one counts. Five
  // more seconds reach 30, where the window is closed.
  EXPECT_TRUE(table.is_direct_active(alice));
  clock->advance(5s);
  EXPECT_FALSE(table.is_direct_active(alice));
}

TEST_F(RoutingTableTest, ListRoutesGivesCopies) {
  EXPECT_TRUE(table.list_routes().empty());
  table.add_route(ip(2), alice, kKeyA, endpoint("192.0.2.1", 4000));
  const auto snapshot = table.list_routes();
  // The endpoint was not heard from before, so the table does move it; the snapshot must still
  // show the old one.
  table.update_endpoint(alice, endpoint("192.0.2.2", 4001));
  table.add_route(ip(3), bob, kKeyB, std::nullopt);
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0], (RouteEntry{ip(2), alice, kKeyA, endpoint("192.0.2.1", 4000)}));
}

TEST_F(RoutingTableTest, CopiesShareEveryPart) {
  // Copying does not duplicate the contents: routes, names, activity and relay endpoint written
  // through the copy are read through the original.
  RoutingTable copy = table;
  copy.add_route(ip(2), alice, kKeyA, std::nullopt);
  copy.register_hostname(ip(2), "laptop");
  copy.record_direct_activity(alice);
  copy.set_relay_endpoint(endpoint("2001:db8::1", 9000));

  EXPECT_EQ(table.get_peer_id(ip(2)), alice);
  EXPECT_EQ(table.resolve_hostname("laptop"), ip(2));
  EXPECT_TRUE(table.is_direct_active(alice));
  EXPECT_EQ(table.get_relay_endpoint(), endpoint("2001:db8::1", 9000));

  // Sharing works in the other direction too, and clearing the relay endpoint is seen like setting
  // it.
  table.set_relay_endpoint(std::nullopt);
  EXPECT_EQ(copy.get_relay_endpoint(), std::nullopt);
}

}  // namespace
}  // namespace vez
