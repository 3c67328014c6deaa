// The use cases and both loops over in-memory ports, with the real packet encryptor and routing
// table: the path choice, what the routing table learns, what reaches the adapter, and that a
// cancelled pipeline ends although its reads never return.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>

#include "pipeline_fakes.hpp"
#include "vez/async/own_thread.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/crypto/key_store.hpp"
#include "vez/crypto/packet_encryptor.hpp"
#include "vez/pipeline/event_loop.hpp"
#include "vez/pipeline/local_name_answers.hpp"
#include "vez/pipeline/receive_packet_use_case.hpp"
#include "vez/pipeline/send_packet_use_case.hpp"

namespace vez {
namespace {

using testing::Bytes;
using testing::endpoint;

template <typename T>
T run(testing::Runtime& runtime, Task<T> task) {
  return boost::asio::co_spawn(runtime.context(), std::move(task), boost::asio::use_future).get();
}

// An IPv4 packet of `size` bytes from `source` to `destination` (protocol 253, for testing).
Bytes ipv4(std::array<std::uint8_t, 4> source, std::array<std::uint8_t, 4> destination, std::size_t size = 60) {
  Bytes p(size, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  p[8] = 64;
  p[9] = 253;
  std::copy(source.begin(), source.end(), p.begin() + 12);
  std::copy(destination.begin(), destination.end(), p.begin() + 16);
  for (std::size_t i = 20; i < size; ++i) p[i] = static_cast<std::uint8_t>(i);
  return p;
}

const VpnIp kOurIp({10, 0, 0, 1});
const VpnIp kPeerIp({10, 0, 0, 2});
const VpnIp kOtherIp({10, 0, 0, 3});  // another member's address
const Endpoint kPeerEndpoint = endpoint("192.0.2.10", 51820);
const Endpoint kRelay = endpoint("203.0.113.5", 51821);

// A peer with its own key store, able to seal datagrams for us and open ours.
struct Peer {
  KeyPair keys = generate_keypair();
  PeerId us_there = PeerId::generate();
  std::shared_ptr<PacketEncryptor> encryptor = std::make_shared<PacketEncryptor>(KeyStore(keys.secret, keys.public_key));

  Bytes seal(const Bytes& payload) {
    Bytes out(payload.size() + 92);
    EXPECT_TRUE(encryptor->encrypt(us_there, payload, out).has_value());
    return out;
  }
  std::optional<Bytes> open(const Bytes& datagram) {
    Bytes out(datagram.size());
    auto opened = encryptor->decrypt(datagram, out);
    if (!opened) return std::nullopt;
    out.resize(opened->size);
    return out;
  }
};

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_sink(sink_);
    ASSERT_TRUE(peer_.encryptor->perform_handshake(peer_.us_there, us_.public_key).has_value());
    ASSERT_TRUE(encryptor_->perform_handshake(peer_id_, peer_.keys.public_key).has_value());
    table_.add_route(kPeerIp, peer_id_, peer_.keys.public_key, kPeerEndpoint);
    table_.add_route(kOtherIp, other_id_, generate_keypair().public_key, endpoint("192.0.2.11", 51820));
  }
  void TearDown() override {
    if (handle_) {
      handle_->cancel_token.cancel();
      EXPECT_TRUE(sink_->saw("Egress loop shutting down"));
      EXPECT_TRUE(sink_->saw("Ingress loop shutting down"));
    }
    handle_.reset();
    // A loop on a thread of its own may still be letting go of the fakes after its last line; the
    // fakes' queues belong to the runtime, so that thread must be done before the runtime goes.
    EXPECT_TRUE(join_own_threads(std::chrono::seconds(10)));
    log::set_sink(nullptr);
  }

  void start() {
    auto started = [this]() -> Task<std::optional<EventLoopHandle>> {
      co_return co_await start_event_loop(tun_, transport_, encryptor_, std::make_shared<NoopPort>(), table_);
    };
    handle_ = run(runtime_, started());
    ASSERT_TRUE(sink_->saw("Egress loop started"));
    ASSERT_TRUE(sink_->saw("Ingress loop started"));
  }

  // Waits until the ingress loop has finished everything handed to it so far: the log line of a
  // datagram comes before its routing-table update, so a marker datagram behind it is awaited.
  bool settled() {
    ++markers_;
    // From a port of its own each time: one sender's failures are logged once per few seconds.
    transport_->inject(Bytes(10, 0), endpoint("192.0.2.99", static_cast<unsigned short>(markers_)));
    return sink_->lines.wait_until([&](const std::vector<std::string>& lines) {
      return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
               return l.starts_with("Failed to process incoming packet from 192.0.2.99:");
             })) >= markers_;
    });
  }

  std::size_t markers_ = 0;
  std::shared_ptr<testing::CapturingSink> sink_ = std::make_shared<testing::CapturingSink>();
  testing::Runtime runtime_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  RoutingTable table_{clock_};
  KeyPair us_ = generate_keypair();
  std::shared_ptr<PacketEncryptor> encryptor_ = std::make_shared<PacketEncryptor>(KeyStore(us_.secret, us_.public_key));
  PeerId peer_id_ = PeerId::generate();
  PeerId other_id_ = PeerId::generate();
  Peer peer_;
  std::shared_ptr<testing::FakeTun> tun_ = std::make_shared<testing::FakeTun>(runtime_.context());
  std::shared_ptr<testing::FakeTransport> transport_ = std::make_shared<testing::FakeTransport>(runtime_.context());
  std::optional<EventLoopHandle> handle_;
};

// ---- the send and receive use cases ----

TEST_F(PipelineTest, SendUseCaseSealsForThePeerAndReportsFailuresAsTheyCame) {
  SendPacketUseCase send(transport_, encryptor_);
  ASSERT_TRUE(run(runtime_, send.execute(peer_id_, {}, kPeerEndpoint)).has_value());
  auto sent = transport_->sent.items();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.size(), 92u);
  EXPECT_EQ(sent[0].destination, kPeerEndpoint);
  EXPECT_EQ(peer_.open(sent[0].bytes), Bytes{});

  const auto unknown = run(runtime_, send.execute(PeerId::generate(), Bytes{1}, kPeerEndpoint));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(), "Failed to send packet: Key not found");
  EXPECT_EQ(transport_->sent.items().size(), 1u) << "a datagram went out for a peer without keys";

  transport_->send_error = NetworkError(NetworkError::SendError, "Network is unreachable");
  const auto failed = run(runtime_, send.execute(peer_id_, Bytes{1}, kPeerEndpoint));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), NetworkError(NetworkError::SendError, "Network is unreachable"));
}

TEST_F(PipelineTest, ReceiveUseCaseWritesOnlyWholeHeadersFromTheSendersOwnAddress) {
  ReceivePacketUseCase receive(tun_, encryptor_, table_);
  struct Case {
    const char* what;
    Bytes payload;
    bool accepted;
    bool written;
  };
  const std::array cases = {
      Case{"19 bytes are accepted, not written", Bytes(19, 0x45), true, false},
      Case{"keepalive byte", Bytes{0x01}, true, false},
      Case{"20-byte packet from the peer's address", ipv4(kPeerIp.bytes(), kOurIp.bytes(), 20), true, true},
      Case{"another member's address", ipv4(kOtherIp.bytes(), kOurIp.bytes()), false, false},
      Case{"an address nobody has", ipv4({10, 0, 0, 99}, kOurIp.bytes()), false, false},
      Case{"IPv6 packet", [] { Bytes p(60, 0); p[0] = 0x60; return p; }(), false, false},
  };
  std::size_t writes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = run(runtime_, receive.execute(peer_.seal(c.payload)));
    EXPECT_EQ(result.has_value(), c.accepted);
    if (result) {
      EXPECT_EQ(*result, peer_id_);
    }
    if (!c.accepted) {
      EXPECT_EQ(result.error().display(),
                "Failed to receive packet: Packet source address is not a VPN address of its sender");
    }
    if (c.written) ++writes;
    ASSERT_EQ(tun_->written.items().size(), writes);
    if (c.written) {
      EXPECT_EQ(tun_->written.items().back(), c.payload);
    }
  }

  tun_->fail_writes = true;
  const auto refused = run(runtime_, receive.execute(peer_.seal(ipv4(kPeerIp.bytes(), kOurIp.bytes()))));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Failed to receive packet: Failed to write packet");

  Bytes own(120, 0);
  std::copy(us_.public_key.begin(), us_.public_key.end(), own.begin() + 32);
  EXPECT_EQ(run(runtime_, receive.execute(own)).error(), NetworkError(NetworkError::LoopbackPacket));
}

// ---- the egress loop's path choice ----

struct PathCase {
  const char* name;
  bool relay;
  std::optional<int> direct_seconds_ago;
  bool via_relay;
  bool fail;
  const char* line;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class EgressPathTest : public PipelineTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(EgressPathTest, ChoosesDirectWithinThirtySecondsElseRelayElseEndpoint) {
  const PathCase& c = GetParam();
  if (c.relay) table_.set_relay_endpoint(kRelay);
  if (c.direct_seconds_ago) {
    table_.record_direct_activity(peer_id_);
    clock_->advance(std::chrono::seconds(*c.direct_seconds_ago));
  }
  if (c.fail) transport_->send_error = NetworkError(NetworkError::SendError, "boom");
  start();

  const Bytes packet = ipv4(kOurIp.bytes(), kPeerIp.bytes(), 60);
  tun_->inject(packet);
  ASSERT_TRUE(sink_->saw(c.line));
  const auto sent = transport_->sent.items();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, c.via_relay ? kRelay : kPeerEndpoint);
  EXPECT_EQ(peer_.open(sent[0].bytes), packet) << "the peer cannot open what was sent";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, EgressPathTest,
    ::testing::Values(
        PathCase{"HeardDirectly10sAgo", true, 10, false, false,
                 "Sent VPN packet of len 60 to 10.0.0.2 directly via UDP 192.0.2.10:51820"},
        PathCase{"HeardDirectly29sAgo", true, 29, false, false,
                 "Sent VPN packet of len 60 to 10.0.0.2 directly via UDP 192.0.2.10:51820"},
        PathCase{"HeardDirectly31sAgoGoesToRelay", true, 31, true, false,
                 "Sent VPN packet of len 60 to 10.0.0.2 via Relay UDP 203.0.113.5:51821"},
        PathCase{"NeverHeardGoesToRelay", true, std::nullopt, true, false,
                 "Sent VPN packet of len 60 to 10.0.0.2 via Relay UDP 203.0.113.5:51821"},
        PathCase{"NoRelayGoesToEndpoint", false, std::nullopt, false, false,
                 "Sent VPN packet of len 60 to 10.0.0.2 directly via UDP 192.0.2.10:51820"},
        PathCase{"DirectFailure", true, 1, false, true,
                 "Failed to send packet to 192.0.2.10:51820: Failed to send packet: boom"},
        PathCase{"RelayFailure", true, std::nullopt, true, true,
                 "Failed to send packet to relay 203.0.113.5:51821: Failed to send packet: boom"},
        PathCase{"NoRelayFailure", false, std::nullopt, false, true,
                 "Failed to send packet directly to 192.0.2.10:51820: Failed to send packet: boom"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// ---- the egress loop's drops, read errors and local answers ----

TEST_F(PipelineTest, EgressDropsWhatItCannotRouteAndKeepsGoing) {
  table_.add_route(VpnIp({10, 0, 0, 4}), PeerId::generate(), Bytes(32, 7), std::nullopt);
  start();
  tun_->inject(ipv4(kOurIp.bytes(), kPeerIp.bytes(), 60));
  Bytes short_packet = ipv4(kOurIp.bytes(), kPeerIp.bytes(), 60);
  short_packet.resize(19);
  tun_->inject(short_packet);
  Bytes v6(80, 0);
  v6[0] = 0x60;
  tun_->inject(v6);
  tun_->inject(ipv4(kOurIp.bytes(), {10, 0, 0, 4}));     // route without an endpoint
  tun_->inject(ipv4(kOurIp.bytes(), {10, 0, 0, 9}));     // no route
  tun_->inject(ipv4(kOurIp.bytes(), {224, 0, 0, 251}));  // multicast: Debug only
  tun_->inject(ipv4(kOurIp.bytes(), {10, 0, 0, 255}));   // broadcast: Debug only
  tun_->inject_error();
  tun_->inject_error();
  tun_->inject(ipv4(kOurIp.bytes(), kPeerIp.bytes(), 61));

  ASSERT_TRUE(sink_->saw("Sent VPN packet of len 61 to 10.0.0.2 directly via UDP 192.0.2.10:51820"));
  EXPECT_EQ(transport_->sent.items().size(), 2u);
  EXPECT_EQ(sink_->lines.items(), (std::vector<std::string>{
                                      "Egress loop started", "Ingress loop started",
                                      "Sent VPN packet of len 60 to 10.0.0.2 directly via UDP 192.0.2.10:51820",
                                      "No route found for packet destined to 10.0.0.4",
                                      "No route found for packet destined to 10.0.0.9",
                                      "Tunnel read error: Failed to read packet",
                                      "Tunnel read error: Failed to read packet",
                                      "Sent VPN packet of len 61 to 10.0.0.2 directly via UDP 192.0.2.10:51820"}));
}

// An adapter that is gone (disabled or removed) is not read again and again: one line, and the
// pipeline's token cancelled, which ends both loops.
TEST_F(PipelineTest, EgressStopsThePacketSessionWhenTheAdapterIsGone) {
  start();
  tun_->inject(ipv4(kOurIp.bytes(), kPeerIp.bytes(), 60));
  tun_->inject_error(TunError::AdapterGone);
  tun_->inject(ipv4(kOurIp.bytes(), kPeerIp.bytes(), 61));

  ASSERT_TRUE(sink_->saw("Ingress loop shutting down"));
  ASSERT_TRUE(sink_->saw("Egress loop shutting down"));
  EXPECT_TRUE(handle_->cancel_token.is_cancelled());
  EXPECT_EQ(transport_->sent.items().size(), 1u);
  const auto lines = sink_->lines.items();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Tunnel adapter gone (The network adapter was disabled or removed): stopping the VPN session"),
            1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("Tunnel read error"); }),
            0);
}

Bytes mdns_query(const std::string& name, std::uint16_t port) {
  Bytes dns = {0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    dns.push_back(static_cast<std::uint8_t>(dot - start));
    dns.insert(dns.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  dns.insert(dns.end(), {0, 0, 1, 0, 1});
  Bytes p = ipv4(kOurIp.bytes(), {224, 0, 0, 251}, 28 + dns.size());
  p[9] = 17;
  p[20] = 0x9C, p[21] = 0x40;  // source port 40000
  p[22] = static_cast<std::uint8_t>(port >> 8), p[23] = static_cast<std::uint8_t>(port);
  p[24] = static_cast<std::uint8_t>((8 + dns.size()) >> 8), p[25] = static_cast<std::uint8_t>(8 + dns.size());
  p[26] = p[27] = 0;
  std::copy(dns.begin(), dns.end(), p.begin() + 28);
  return p;
}

TEST_F(PipelineTest, EgressAnswersNameQueriesForRegisteredNamesItself) {
  table_.register_hostname(kPeerIp, "Laptop");
  start();
  tun_->inject(mdns_query("desktop.local", 5353));  // not registered: routed, and dropped
  tun_->inject(mdns_query("laptop.local", 5353));
  tun_->inject(mdns_query("LAPTOP", 5355));
  ASSERT_TRUE(tun_->written.wait_for_count(2));
  const auto answers = tun_->written.items();
  const Bytes query = mdns_query("laptop.local", 5353);
  const auto expected =
      build_dns_a_response(kOurIp.address(), kPeerIp, 40000, 5353, std::span(query).subspan(28));
  EXPECT_EQ(answers[0], expected);
  EXPECT_EQ(answers[1].size(), answers[1][3]);
  EXPECT_EQ(answers[1][31], 0x00) << "an LLMNR answer has flags 0x8000";
  EXPECT_TRUE(transport_->sent.items().empty()) << "a name query left the computer";
  EXPECT_EQ(sink_->count("Intercepted locally resolved name query for 'laptop' -> 10.0.0.2"), 1u);
  EXPECT_EQ(sink_->count("Intercepted locally resolved name query for 'LAPTOP' -> 10.0.0.2"), 1u);
}

// ---- the ingress loop ----

TEST_F(PipelineTest, IngressLearnsTheEndpointOnlyFromDirectDatagrams) {
  start();
  const Endpoint moved = endpoint("198.51.100.7", 40000);
  const Bytes packet = ipv4(kPeerIp.bytes(), kOurIp.bytes());

  // Through the relay while no relay endpoint is known: source port 51821.
  transport_->inject(peer_.seal(packet), endpoint("198.51.100.20", 51821));
  ASSERT_TRUE(settled());
  EXPECT_EQ(table_.get_endpoint(kPeerIp), kPeerEndpoint);
  EXPECT_TRUE(table_.get_last_seen(kPeerIp).has_value());
  EXPECT_FALSE(table_.is_direct_active(peer_id_));

  // Through the relay: only last_seen.
  table_.set_relay_endpoint(kRelay);
  clock_->advance(std::chrono::seconds(5));
  transport_->inject(peer_.seal(packet), kRelay);
  ASSERT_TRUE(settled());
  EXPECT_EQ(table_.get_endpoint(kPeerIp), kPeerEndpoint);
  EXPECT_EQ(table_.get_last_seen(kPeerIp), clock_->now());
  EXPECT_FALSE(table_.is_direct_active(peer_id_));
  // With a relay known, port 51821 elsewhere is direct, and so is the relay's address on another port.
  transport_->inject(peer_.seal(Bytes{0x01}), endpoint("203.0.113.5", 51822));
  ASSERT_TRUE(settled());
  EXPECT_EQ(table_.get_endpoint(kPeerIp), endpoint("203.0.113.5", 51822));
  EXPECT_TRUE(table_.is_direct_active(peer_id_));

  // A keepalive from a new address while the endpoint still talks: counted as heard, but the
  // endpoint stays (a replay from elsewhere cannot take it over).
  transport_->inject(peer_.seal(Bytes{0x01}), moved);
  ASSERT_TRUE(settled());
  EXPECT_EQ(table_.get_endpoint(kPeerIp), endpoint("203.0.113.5", 51822));
  EXPECT_EQ(table_.get_last_seen(kPeerIp), clock_->now());

  // Once the endpoint has been silent for a few seconds, a keepalive from the new address: logged
  // with the datagram's length, learned, not written.
  clock_->advance(RoutingTable::kEndpointTakeoverSilence);
  transport_->inject(peer_.seal(Bytes{0x01}), moved);
  ASSERT_TRUE(settled());
  EXPECT_EQ(sink_->count(fmt::format("Received valid packet of len 93 from peer {:?} (src UDP: 198.51.100.7:40000)",
                                     peer_id_)),
            2u);
  EXPECT_EQ(table_.get_endpoint(kPeerIp), moved);
  EXPECT_TRUE(table_.is_direct_active(peer_id_));

  const auto written = tun_->written.items();
  ASSERT_EQ(written.size(), 2u) << "only the two packets reach the adapter, never a keepalive";
  EXPECT_EQ(written[0], packet);
}

TEST_F(PipelineTest, IngressRefusalsChangeNothing) {
  start();
  const Endpoint from = endpoint("198.51.100.9", 4000);
  Peer stranger;
  ASSERT_TRUE(stranger.encryptor->perform_handshake(stranger.us_there, us_.public_key).has_value());
  Bytes looped = peer_.seal(ipv4(kPeerIp.bytes(), kOurIp.bytes()));
  std::copy(us_.public_key.begin(), us_.public_key.end(), looped.begin() + 32);

  // Each from a sender of its own: one sender's failures are logged once per few seconds.
  const Endpoint from_2 = endpoint("198.51.100.9", 4002);
  const Endpoint from_3 = endpoint("198.51.100.9", 4003);
  transport_->inject(looped, from);
  transport_->inject(stranger.seal(ipv4(kPeerIp.bytes(), kOurIp.bytes())), from);
  transport_->inject(Bytes(50, 0x33), from_2);
  transport_->inject(peer_.seal(ipv4(kOtherIp.bytes(), kOurIp.bytes())), from_3);  // spoofed inner source
  for (int i = 0; i < 5; ++i) transport_->inject(Bytes(50, 0x33), from_2);  // held back
  ASSERT_TRUE(settled());

  EXPECT_EQ(sink_->count("Failed to process incoming packet from 198.51.100.9:4000: Failed to receive packet: "
                         "Failed to decrypt packet"),
            1u);
  EXPECT_EQ(sink_->count("Failed to process incoming packet from 198.51.100.9:4002: Failed to receive packet: "
                         "Failed to decrypt packet"),
            1u);
  EXPECT_EQ(sink_->count("Failed to process incoming packet from 198.51.100.9:4003: Failed to receive packet: "
                         "Packet source address is not a VPN address of its sender"),
            1u);
  EXPECT_TRUE(tun_->written.items().empty());
  EXPECT_EQ(table_.get_endpoint(kPeerIp), kPeerEndpoint);
  EXPECT_FALSE(table_.get_last_seen(kPeerIp).has_value());
  EXPECT_FALSE(table_.is_direct_active(peer_id_));

  transport_->inject_error();
  ASSERT_TRUE(settled());
  EXPECT_EQ(sink_->count("Transport receive error: Failed to receive packet: gone"), 1u);
}

// ---- batches several packets long ----

// Lines of the log that start with one of `prefixes`, in their order.
std::vector<std::string> lines_starting(const std::vector<std::string>& lines, std::initializer_list<const char*> prefixes) {
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    for (const char* prefix : prefixes) {
      if (line.starts_with(prefix)) {
        kept.push_back(line);
        break;
      }
    }
  }
  return kept;
}

// Whole batches through both loops (sealed and opened on two threads): every packet comes out in
// its order, and each one's line, a failure's too, is logged in its place.
TEST_F(PipelineTest, BatchesKeepTheirOrderAndEachLineItsPlace) {
  tun_->batched = true;
  transport_->batched = true;
  start();
  constexpr std::size_t kCount = 40;

  // Out: one packet of the batch is for a member whose key we do not hold.
  std::vector<Bytes> out;
  std::vector<std::string> expected_out;
  for (std::size_t i = 0; i < kCount; ++i) {
    const bool stranger = i == 17;
    out.push_back(ipv4(kOurIp.bytes(), (stranger ? kOtherIp : kPeerIp).bytes(), 100 + i));
    expected_out.push_back(stranger ? "Failed to send packet directly to 192.0.2.11:51820: Failed to send packet: Key not found"
                                    : fmt::format("Sent VPN packet of len {} to 10.0.0.2 directly via UDP 192.0.2.10:51820", 100 + i));
  }
  tun_->inject_batch(out);
  ASSERT_TRUE(transport_->sent.wait_for_count(kCount - 1));
  const auto sent = transport_->sent.items();
  for (std::size_t i = 0, k = 0; i < kCount; ++i) {
    if (i == 17) continue;
    EXPECT_EQ(peer_.open(sent[k++].bytes), out[i]) << "packet " << i;
  }
  ASSERT_TRUE(sink_->lines.wait_until([&](const auto& lines) {
    return lines_starting(lines, {"Sent VPN packet", "Failed to send packet"}).size() >= kCount;
  }));
  EXPECT_EQ(lines_starting(sink_->lines.items(), {"Sent VPN packet", "Failed to send packet"}), expected_out);

  // In: one datagram of the batch is tampered with.
  std::vector<testing::FakeTransport::Incoming> in;
  std::vector<Bytes> packets;
  std::vector<std::string> expected_in;
  for (std::size_t i = 0; i < kCount; ++i) {
    packets.push_back(ipv4(kPeerIp.bytes(), kOurIp.bytes(), 200 + i));
    Bytes datagram = peer_.seal(packets.back());
    if (i == 9) {
      datagram.back() ^= 0x01;
      expected_in.push_back("Failed to process incoming packet from 192.0.2.10:51820: Failed to receive packet: Failed to decrypt packet");
    } else {
      expected_in.push_back(fmt::format("Received valid packet of len {} from peer {:?} (src UDP: 192.0.2.10:51820)",
                                        datagram.size(), peer_id_));
    }
    in.emplace_back(std::move(datagram), kPeerEndpoint);
  }
  transport_->inject_batch(in);
  ASSERT_TRUE(tun_->written.wait_for_count(kCount - 1));
  const auto written = tun_->written.items();
  for (std::size_t i = 0, k = 0; i < kCount; ++i) {
    if (i == 9) continue;
    EXPECT_EQ(written[k++], packets[i]) << "datagram " << i;
  }
  ASSERT_TRUE(sink_->lines.wait_until([&](const auto& lines) {
    return lines_starting(lines, {"Received valid packet", "Failed to process incoming packet"}).size() >= kCount;
  }));
  EXPECT_EQ(lines_starting(sink_->lines.items(), {"Received valid packet", "Failed to process incoming packet"}),
            expected_in);
  EXPECT_TRUE(table_.is_direct_active(peer_id_));
}

// ---- start and stop ----

TEST_F(PipelineTest, CancellingEndsBothLoopsWhileTheirWaitsNeverReturn) {
  start();
  ASSERT_TRUE(tun_->reads_started.wait_for_count(1));
  ASSERT_TRUE(transport_->receives_started.wait_for_count(1));
  handle_->cancel_token.cancel();
  handle_->cancel_token.cancel();
  ASSERT_TRUE(sink_->saw("Egress loop shutting down"));
  ASSERT_TRUE(sink_->saw("Ingress loop shutting down"));

  // Nothing is handled any more, and the shared parts still work for the tasks that hold them.
  tun_->inject(ipv4(kOurIp.bytes(), kPeerIp.bytes()));
  auto send = handle_->send_use_case;
  ASSERT_TRUE(run(runtime_, send->execute(peer_id_, Bytes{0x01}, kPeerEndpoint)).has_value());
  const auto sent = transport_->sent.items();
  ASSERT_EQ(sent.size(), 1u) << "the cancelled egress loop still sent a packet";
  EXPECT_EQ(sent[0].bytes.size(), 93u);
  EXPECT_EQ(handle_->routing_table.get_endpoint(kPeerIp), kPeerEndpoint);
  EXPECT_EQ(sink_->count("Egress loop shutting down"), 1u);
  EXPECT_EQ(sink_->count("Ingress loop shutting down"), 1u);
  handle_.reset();
}

TEST_F(PipelineTest, PortsThatHonourCancellationAreLetGoAtOnce) {
  tun_->ignore_cancellation = false;
  transport_->ignore_cancellation = false;
  start();
  ASSERT_TRUE(tun_->reads_started.wait_for_count(1));
  ASSERT_TRUE(transport_->receives_started.wait_for_count(1));
  handle_->cancel_token.cancel();
  ASSERT_TRUE(sink_->saw("Egress loop shutting down"));
  ASSERT_TRUE(sink_->saw("Ingress loop shutting down"));
  handle_.reset();
  // Nothing but the test holds the adapter and the transport any more (so an adapter is closed
  // with its last holder and can be made anew).
  EXPECT_TRUE(testing::eventually([&] { return tun_.use_count() == 1; })) << tun_.use_count();
  EXPECT_TRUE(testing::eventually([&] { return transport_.use_count() == 1; })) << transport_.use_count();
}

}  // namespace
}  // namespace vez
