// The keepalive schedule as a table (recent, direct, relay, the aggressive burst of 33 datagrams,
// ports that wrap), and the task over real UDP: sealed one-byte punches that the peer opens, the
// aggressive burst in its order, a peer heard from getting only keepalives, and the end with its
// session.
#include "vez/runtime/keepalive_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "session_fixture.hpp"
#include "vez/async/spawn.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/crypto/key_store.hpp"
#include "vez/crypto/packet_encryptor.hpp"
#include "vez/test_support/run_coroutine.hpp"
#include "vez/test_support/test_address.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run_coroutine;
using testing::Ended;
using testing::eventually;

// Checks which destinations a keepalive cycle picks, then the coroutine that sends to them. The
// first half compares keepalive_destinations and heard_recently with tables of expected results,
// built by small helpers that spell out endpoint lists in order. The second half starts a test
// session on a manual clock, fills its routing table, spawns keepalive_task on a strand and judges
// it by what the session's transport recorded. The order matters there: the session must be
// started before OwnSession::current is taken, and each test ends the session and waits for the
// Ended mark before its coroutine returns.
Endpoint at(const char* text) { return *parse_socket_address(text); }

std::vector<Endpoint> ports_of(const char* address, std::initializer_list<int> ports) {
  std::vector<Endpoint> out;
  for (const int p : ports) out.emplace_back(asio::ip::make_address(address), static_cast<std::uint16_t>(p));
  return out;
}

// Joins the parts in the order given. The order counts, because the expected lists are compared
// with the schedule element by element.
std::vector<Endpoint> concat(std::initializer_list<std::vector<Endpoint>> parts) {
  std::vector<Endpoint> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Endpoint> range_of(const char* address, int first, int last) {
  std::vector<Endpoint> out;
  // The counter is an int so that a range may end at 65535. A 16-bit counter would wrap to 0 after
  // that port and the loop would never finish.
  for (int p = first; p <= last; ++p) out.emplace_back(asio::ip::make_address(address), static_cast<std::uint16_t>(p));
  return out;
}

// One row of the schedule table. The name becomes part of the generated test's name, so it must be
// unique and hold only characters that GoogleTest accepts there. The two flags in peer say whether
// it was heard from recently and whether that contact was direct.
struct ScheduleCase {
  const char* name;
  std::uint64_t cycle;
  KeepalivePeer peer;
  std::optional<Endpoint> relay;
  std::vector<Endpoint> expected;
};

const Endpoint kPeer = at("203.0.113.7:40000");
const Endpoint kRelay = at("198.51.100.9:51821");

// An unreached peer's list is its endpoint, the broadcast address with the same port, the 15 ports
// below, the 15 above, and the relay last if there is one: 1 + 1 + 15 + 15 + 1 = 33. Port 0 is
// dropped when the ports wrap. From port 10 the lower side is 65531 to 65535 and then 1 to 9, so
// 14 ports instead of 15, and 31 destinations without a relay.
std::vector<ScheduleCase> schedule_cases() {
  return {
      {"RecentDirectOnFifthCycleGoesStraightToTheEndpoint", 5, {kPeer, true, true}, kRelay, {kPeer}},
      {"RecentDirectOnOtherCyclesGetsNothing", 4, {kPeer, true, true}, kRelay, {}},
      {"RecentDirectOnCycleOneGetsNothing", 1, {kPeer, true, true}, kRelay, {}},
      {"RecentThroughTheRelayOnTenthCycle", 10, {kPeer, true, false}, kRelay, {kRelay}},
      {"RecentWithoutRelayGoesToTheEndpoint", 15, {kPeer, true, false}, std::nullopt, {kPeer}},
      {"UnreachedGetsThirtyThreeWithTheRelayLast", 1, {kPeer, false, false}, kRelay,
       concat({{kPeer, at("255.255.255.255:40000")}, range_of("203.0.113.7", 39985, 39999),
               range_of("203.0.113.7", 40001, 40015), {kRelay}})},
      {"UnreachedOnEveryCycleEvenTheFifth", 5, {kPeer, false, true}, std::nullopt,
       concat({{kPeer, at("255.255.255.255:40000")}, range_of("203.0.113.7", 39985, 39999),
               range_of("203.0.113.7", 40001, 40015)})},
      {"PortTenSkipsThePortThatWrapsToZero", 3, {at("203.0.113.7:10"), false, false}, std::nullopt,
       concat({ports_of("203.0.113.7", {10}), ports_of("255.255.255.255", {10}),
               range_of("203.0.113.7", 65531, 65535), range_of("203.0.113.7", 1, 9), range_of("203.0.113.7", 11, 25)})},
      {"Port65535WrapsToOneAfterSkippingZero", 2, {at("203.0.113.7:65535"), false, false}, kRelay,
       concat({ports_of("203.0.113.7", {65535}), ports_of("255.255.255.255", {65535}),
               range_of("203.0.113.7", 65520, 65534), range_of("203.0.113.7", 1, 14), {kRelay}})},
      {"IPv6EndpointKeepsItsAddressAndUsesTheIPv4Broadcast", 1, {at("[2001:db8::5]:100"), false, false}, std::nullopt,
       concat({ports_of("2001:db8::5", {100}), ports_of("255.255.255.255", {100}), range_of("2001:db8::5", 85, 99),
               range_of("2001:db8::5", 101, 115)})},
  };
}

class KeepaliveSchedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(KeepaliveSchedule, Destinations) {
  const ScheduleCase& c = GetParam();
  // Compares whole vectors, so a wrong order, a duplicate or a missing destination fails just as a
  // wrong address does.
  EXPECT_EQ(keepalive_destinations(c.cycle, c.peer, c.relay), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cycles, KeepaliveSchedule, ::testing::ValuesIn(schedule_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeepaliveRecentContact, BelowFifteenWholeSeconds) {
  // An hour past the clock's epoch, so that the instants before now that the table subtracts stay
  // after the epoch.
  const MonotonicInstant now = MonotonicInstant{} + 1h;
  struct Case {
    const char* name;
    std::optional<MonotonicInstant> last_seen;
    bool recent;
  };
  // The age is cut to whole seconds and must be below 15: 14.9 s counts as 14 and is recent, 15 s
  // is not. An instant ahead of now gives a negative age, which still counts as recent.
  for (const Case c : {Case{"never heard from", std::nullopt, false}, Case{"just now", now, true},
                       Case{"14.9 s ago", now - 14900ms, true}, Case{"15 s ago", now - 15s, false},
                       Case{"an instant in the future", now + 3s, true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(heard_recently(c.last_seen, now, std::chrono::seconds(15)), c.recent);
  }
}

// A peer on the test address with its own key: opens what arrives, as a peer's ingress would.
struct PeerSocket {
  // Binds to port 0, so the system picks a free port; endpoint() then reports the real one for the
  // route.
  explicit PeerSocket(asio::io_context& context)
      : socket(context, asio::ip::udp::endpoint(test_support::test_address(), 0)),
        keys(generate_keypair()),
        encryptor(KeyStore(keys.secret, keys.public_key)) {}

  Endpoint endpoint() const { return socket.local_endpoint(); }

  asio::ip::udp::socket socket;
  // Must stay declared before encryptor: members are initialised in declaration order, and the
  // encryptor's key store is built from these keys.
  KeyPair keys;
  PacketEncryptor encryptor;
};

// The pause runs in real time, while the 15 s window is measured on the session's manual clock. A
// scheduled keepalive is therefore due about every 5 * 30 = 150 ms, yet a peer ages only when a
// test advances the clock.
constexpr KeepaliveTimings kFast{.pause = 30ms, .recent_contact_window = 15s, .scheduled_keepalive_every = 5};

class KeepaliveTaskTest : public ::testing::Test {
 protected:
  AppState state_ = AppState::in_folder("/nonexistent");
  // Shared with the session, so that advancing it here moves the time the task sees.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(KeepaliveTaskTest, AnUnreachedPeerGetsTheBurstOfSealedPunchesThatItOpens) {
  const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
    PeerSocket peer(context);
    auto session = co_await testing::start_test_session(state_, clock_);
    const PeerId peer_id = PeerId::generate();
    EXPECT_TRUE(session.encryptor->perform_handshake(peer_id, peer.keys.public_key));
    // Both sides need the handshake with the other's public key, or the peer could not open what
    // the session seals. The id on this side is arbitrary, since decrypt is not given one.
    EXPECT_TRUE(peer.encryptor.perform_handshake(PeerId::generate(), session.keys.public_key));
    session.routing_table.add_route(*VpnIp::parse("10.77.0.3"), peer_id, peer.keys.public_key, peer.endpoint());
    // With a relay set, each burst has its full 33 destinations; without it there would be 32.
    session.routing_table.set_relay_endpoint(kRelay);

    Ended ended;
    auto own = OwnSession::current(state_.runtime);
    spawn_task(asio::make_strand(context), testing::then_mark(keepalive_task(*own, kFast), ended), "test keepalive");

    // The datagram that reaches the peer is the sealed one-byte punch.
    std::array<std::uint8_t, 2048> buffer{};
    Endpoint from;
    // The peer's own endpoint comes first in a burst, so the punch arrives here directly. With
    // as_tuple a failure comes back as a value to check instead of an exception.
    auto [error, size] = co_await peer.socket.async_receive_from(asio::buffer(buffer), from,
                                                                 asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(error);
    EXPECT_EQ(size, 93u);
    EXPECT_EQ(from.port(), session.port());
    std::vector<std::uint8_t> payload(buffer.size());
    const auto opened = peer.encryptor.decrypt(std::span(buffer.data(), size), payload);
    EXPECT_TRUE(opened);
    // The payload buffer is as large as the receive buffer, so only the first opened->size bytes
    // are compared.
    if (opened) EXPECT_EQ(std::vector<std::uint8_t>(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(opened->size)),
                          std::vector<std::uint8_t>{0x01});

    // Every cycle: the 33 destinations in their order, all of them 93 bytes.
    EXPECT_TRUE(co_await eventually([&] { return session.transport->sent_count() >= 66; }));
    // Ended before the record is read, so that the task adds nothing more while the list is
    // checked.
    testing::end_test_session(state_);
    EXPECT_TRUE(co_await eventually(ended));
    const auto sent = session.transport->sent();
    // Any cycle number would do, since an unreached peer gets the whole burst on every cycle.
    const auto burst = keepalive_destinations(1, {peer.endpoint(), false, false}, kRelay);
    EXPECT_EQ(burst.size(), 33u);
    EXPECT_GE(sent.size(), 66u);
    // EXPECT does not stop the test, so the bounds keep the indexing valid after an earlier
    // failure; ASSERT cannot be used in a coroutine because it contains a plain return. Entry 33
    // is compared with burst[0] again, the start of the second cycle.
    for (std::size_t i = 0; i < std::min<std::size_t>(66, sent.size()) && burst.size() == 33; ++i) {
      EXPECT_EQ(sent[i].destination, burst[i % 33]) << i;
      EXPECT_EQ(sent[i].bytes.size(), 93u) << i;
    }
  });
  ASSERT_TRUE(done);
}

TEST_F(KeepaliveTaskTest, APeerHeardFromGetsOnlyScheduledKeepalivesUntilItFallsSilent) {
  const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
    auto session = co_await testing::start_test_session(state_, clock_);
    const PeerId peer_id = PeerId::generate();
    const KeyPair peer_keys = generate_keypair();
    EXPECT_TRUE(session.encryptor->perform_handshake(peer_id, peer_keys.public_key));
    const Endpoint endpoint = at("127.0.0.2:40000");
    session.routing_table.add_route(*VpnIp::parse("10.77.0.3"), peer_id, peer_keys.public_key, endpoint);
    session.routing_table.set_relay_endpoint(kRelay);
    session.routing_table.update_endpoint(peer_id, endpoint);  // heard from just now
    // Marks the contact as direct. With a relay set, a recent peer without direct contact would
    // get its keepalives through the relay, and the destination check below would fail.
    session.routing_table.record_direct_activity(peer_id);

    Ended ended;
    auto own = OwnSession::current(state_.runtime);
    spawn_task(asio::make_strand(context), testing::then_mark(keepalive_task(*own, kFast), ended), "test keepalive");
    // About 20 cycles: four keepalives, each straight to the endpoint.
    co_await testing::sleep_for(20 * kFast.pause);
    auto sent = session.transport->sent();
    // The bounds leave room for a slow or uneven timer around the expected 20 / 5 = 4. A single
    // burst of 33 would break the upper one.
    EXPECT_GE(sent.size(), 1u);
    EXPECT_LE(sent.size(), 5u);
    for (const auto& datagram : sent) EXPECT_EQ(datagram.destination, endpoint);

    // 15 s later it is no longer recent: punched aggressively again.
    clock_->advance(15s);
    // One full burst beyond the earlier count, relay included. Advancing by exactly 15 s is
    // enough, since the window excludes its upper end.
    EXPECT_TRUE(co_await eventually([&] { return session.transport->sent_count() >= sent.size() + 33; }));
    testing::end_test_session(state_);
    EXPECT_TRUE(co_await eventually(ended));
  });
  ASSERT_TRUE(done);
}

// A peer that never answers: punched on every cycle at first, then only now and then, and at
// once again when the server lists it anew.
TEST_F(KeepaliveTaskTest, AnUnheardPeerIsPunchedLessOftenUntilListedAgain) {
  const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
    auto session = co_await testing::start_test_session(state_, clock_);
    const PeerId peer_id = PeerId::generate();
    const KeyPair peer_keys = generate_keypair();
    EXPECT_TRUE(session.encryptor->perform_handshake(peer_id, peer_keys.public_key));
    const VpnIp vpn_ip = *VpnIp::parse("10.77.0.3");
    // No relay is set in this test, so a burst is 32 datagrams, and the counts below are multiples
    // of that.
    session.routing_table.add_route(vpn_ip, peer_id, peer_keys.public_key, at("127.0.0.2:40000"));

    Ended ended;
    auto own = OwnSession::current(state_.runtime);
    spawn_task(asio::make_strand(context), testing::then_mark(keepalive_task(*own, kFast), ended), "test keepalive");
    // Two bursts while the clock stands still show that the peer is first punched on successive
    // cycles.
    EXPECT_TRUE(co_await eventually([&] { return session.transport->sent_count() >= 2 * 32; }));

    // Past the eager spell: one more burst, then nothing while the (manual) clock stands still.
    clock_->advance(20s);
    // Gives the one burst still due after the clock's jump time to go out before the count is
    // taken.
    co_await testing::sleep_for(5 * kFast.pause);
    const std::size_t backed_off = session.transport->sent_count();
    co_await testing::sleep_for(10 * kFast.pause);
    // Ten more pauses at the eager rate would have added about 10 * 32 = 320 datagrams.
    EXPECT_EQ(session.transport->sent_count(), backed_off) << "punched on every cycle although unheard for 20 s";

    // Listed again: punched at once.
    session.routing_table.mark_listed(vpn_ip);
    // The clock has not moved since the count was taken, so the new burst can only come from the
    // listing.
    EXPECT_TRUE(co_await eventually([&] { return session.transport->sent_count() >= backed_off + 32; }));
    testing::end_test_session(state_);
    EXPECT_TRUE(co_await eventually(ended));
  });
  ASSERT_TRUE(done);
}

TEST_F(KeepaliveTaskTest, WithoutRoutesItSendsNothingAndEndsWithItsSession) {
  const bool done = run_coroutine([&](asio::io_context& context) -> Task<void> {
    auto session = co_await testing::start_test_session(state_, clock_);
    Ended ended;
    auto own = OwnSession::current(state_.runtime);
    // The shipped pause: the stop still ends the task at once, not one pause later.
    spawn_task(asio::make_strand(context), testing::then_mark(keepalive_task(*own), ended), "test keepalive");
    co_await testing::sleep_for(50ms);
    // Real time, because the manual clock stands still and could not show how long the task took
    // to stop.
    const auto stopped = std::chrono::steady_clock::now();
    testing::end_test_session(state_);
    EXPECT_TRUE(co_await eventually(ended));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
    // The session has no routes, so there is no peer to send to, not even on the first cycle.
    EXPECT_EQ(session.transport->sent_count(), 0u);
  });
  ASSERT_TRUE(done);
}

}  // namespace
}  // namespace vez
