// Datagrams from anyone on the internet, through the ingress loop: opening them and what the loop
// learns from what opened (who sent it, whether it came back from this node, through the relay or
// directly), with the keepalive and relay registration forms among them.
//
// This node (A) knows one peer, B, routed at 10.0.0.2; C is a stranger. Input: a byte choosing the
// relay (bit 0: a relay endpoint is set), then up to 64 items, each
//   kind (1 byte), source (1 byte), length (2 bytes), bytes:
//   kind % 6: 0 the bytes as the datagram; 1 the bytes sealed by B for A; 2 the same, then the
//   byte at the position of the first two bytes changed by the third; 3 the bytes sealed by C;
//   4 A's own relay registration datagram followed by the bytes; 5 B's keepalive.
//   Kind bit 0x10 makes the payload an IPv4 packet from B's address.
//   source % 4: the relay endpoint, some address on the relay's default port, B's usual
//   endpoint, another endpoint.
//
// A datagram opens only when B sealed it and nothing of its nonce, ciphertext or tag changed;
// one that does not open (or that carries A's own key, or a packet from another address than B's)
// changes nothing and writes nothing. An opened one counts as B's: through the relay it only
// refreshes B's last-seen time, directly it sets B's endpoint and direct activity; its packet, if
// it has one of 20 bytes or more, is written to the adapter as it was sealed.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fuzz_ports.hpp"
#include "fuzz_support.hpp"
#include "vez/crypto/packet_encryptor.hpp"
#include "vez/domain/monotonic_clock.hpp"
#include "vez/pipeline/ingress_loop.hpp"
#include "vez/runtime/hole_punch.hpp"
#include "vez/runtime/relay_registration_task.hpp"

using namespace vez;
using fuzz::Bytes;
using fuzz::check;

namespace {

const PeerId kPeerB(std::array<std::uint8_t, 16>{0xB0, 0xB0, 0xB0, 0xB0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 2});
const PeerId kNodeA(std::array<std::uint8_t, 16>{0xA0, 0xA0, 0xA0, 0xA0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 1});
const VpnIp kAddressB({10, 0, 0, 2});
const Endpoint kRelay(boost::asio::ip::make_address("198.51.100.1"), 51821);
const Endpoint kUsualB(boost::asio::ip::make_address("192.0.2.2"), 51820);

Endpoint source_of(std::uint8_t selector) {
  switch (selector % 4) {
    case 0: return kRelay;
    case 1: return Endpoint(boost::asio::ip::make_address("203.0.113.9"), default_relay_port);
    case 2: return kUsualB;
    default: return Endpoint(boost::asio::ip::make_address("2001:db8::7"), 40000);
  }
}

const KeyPair& node_a() {
  static const KeyPair pair = fuzz::fixed_key_pair(1);
  return pair;
}
const KeyPair& peer_b() {
  static const KeyPair pair = fuzz::fixed_key_pair(2);
  return pair;
}

// B's side, which seals for A; and C, whom A does not know.
PacketEncryptor& sealer_b() {
  static PacketEncryptor b = [] {
    PacketEncryptor e(KeyStore(peer_b().secret, peer_b().public_key));
    check(e.perform_handshake(kNodeA, node_a().public_key).has_value(), "B knows A");
    return e;
  }();
  return b;
}
PacketEncryptor& sealer_c() {
  static PacketEncryptor c = [] {
    const KeyPair pair = fuzz::fixed_key_pair(3);
    PacketEncryptor e(KeyStore(pair.secret, pair.public_key));
    check(e.perform_handshake(kNodeA, node_a().public_key).has_value(), "C knows A");
    return e;
  }();
  return c;
}

Bytes seal(PacketEncryptor& sealer, std::span<const std::uint8_t> payload) {
  Bytes datagram(payload.size() + kDatagramOverhead);
  const auto written = sealer.encrypt(kNodeA, payload, datagram);
  check(written && *written == datagram.size(), "a payload seals into payload + 92 bytes");
  return datagram;
}

struct Item {
  Bytes datagram;
  Endpoint source;
  Bytes sealed_payload;         // what B sealed, when B sealed it
  bool b_sealed_intact = false;  // B sealed it and only the recipient field may have changed
};

// Hands the loop the items of each input in one batch, and waits (on a timer that never expires
// by itself) while there are none.
class FeedReceiver final : public DatagramReceiver {
 public:
  explicit FeedReceiver(boost::asio::io_context& context) : wake_(context, boost::asio::steady_timer::time_point::max()) {}
  Task<NetworkResult<void>> receive(PacketBatch& batch) override {
    batch.clear();
    while (items_ == nullptr) {
      wake_.expires_at(boost::asio::steady_timer::time_point::max());
      (void)co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    for (const Item& item : *items_) batch.add_copy(item.datagram, item.source);
    items_ = nullptr;
    co_return NetworkResult<void>{};
  }
  void feed(const std::vector<Item>& items) {
    items_ = &items;
    wake_.cancel();
  }
  bool waiting() const { return items_ == nullptr; }

 private:
  boost::asio::steady_timer wake_;
  const std::vector<Item>* items_ = nullptr;
};

// This node, with one ingress loop for the whole run (a loop's buffers are large: making them
// for every input would cost more than the input's handling). Each input starts from B routed at
// its usual endpoint, not seen, and long past any direct activity.
struct Node {
  Node()
      : encryptor(std::make_shared<PacketEncryptor>(KeyStore(node_a().secret, node_a().public_key))),
        clock(std::make_shared<ManualClock>()),
        table(clock),
        tun(std::make_shared<fuzz::RecordingTun>()) {
    check(encryptor->perform_handshake(kPeerB, peer_b().public_key).has_value(), "A knows B");
    auto receiver = std::make_unique<FeedReceiver>(context);
    feeder = receiver.get();
    boost::asio::co_spawn(context,
                          ingress_loop(std::make_shared<fuzz::RecordingTransport>(),
                                       std::make_shared<ReceivePacketUseCase>(tun, encryptor, table), table, token,
                                       std::move(receiver)),
                          boost::asio::detached);
    context.poll();
  }

  void reset(bool relay_set) {
    clock->advance(std::chrono::minutes(1));
    table.remove_route(kAddressB);
    table.add_route(kAddressB, kPeerB, peer_b().public_key, kUsualB);
    table.set_relay_endpoint(relay_set ? std::optional(kRelay) : std::nullopt);
    tun->written.clear();
  }

  // Runs the loop over the items until it waits for the next batch.
  void receive(const std::vector<Item>& items) {
    feeder->feed(items);
    context.poll();
    check(feeder->waiting(), "the loop handled the whole batch and waits for the next");
  }

  boost::asio::io_context context;
  std::shared_ptr<PacketEncryptor> encryptor;
  std::shared_ptr<ManualClock> clock;
  RoutingTable table;
  std::shared_ptr<fuzz::RecordingTun> tun;
  CancellationToken token;
  FeedReceiver* feeder = nullptr;
};

std::vector<Item> read_items(std::span<const std::uint8_t> input) {
  std::vector<Item> items;
  while (input.size() >= 4 && items.size() < 64) {
    const std::uint8_t kind = input[0];
    const Endpoint source = source_of(input[1]);
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(input[2] << 8 | input[3]), input.size() - 4);
    Bytes bytes(input.begin() + 4, input.begin() + 4 + static_cast<std::ptrdiff_t>(length));
    input = input.subspan(4 + length);
    if ((kind & 0x10) != 0 && bytes.size() >= 20) {
      bytes[0] = static_cast<std::uint8_t>(0x40 | (bytes[0] & 0x0F));
      std::copy(kAddressB.bytes().begin(), kAddressB.bytes().end(), bytes.begin() + 12);
    }

    Item item{.source = source};
    switch (kind % 6) {
      case 0: item.datagram = bytes; break;
      case 1:
        item.datagram = seal(sealer_b(), bytes);
        item.sealed_payload = bytes;
        item.b_sealed_intact = true;
        break;
      case 2: {
        const std::span<const std::uint8_t> payload = std::span(bytes).subspan(std::min<std::size_t>(3, bytes.size()));
        item.datagram = seal(sealer_b(), payload);
        item.sealed_payload.assign(payload.begin(), payload.end());
        const std::size_t at = bytes.size() >= 2 ? static_cast<std::size_t>(bytes[0] << 8 | bytes[1]) % item.datagram.size() : 0;
        const std::uint8_t change = bytes.size() >= 3 && bytes[2] != 0 ? bytes[2] : 0x01;
        item.datagram[at] ^= change;
        item.b_sealed_intact = at < kSenderKeyOffset;  // the recipient field is never read
        break;
      }
      case 3: item.datagram = seal(sealer_c(), bytes); break;
      case 4: {
        const auto own = relay_registration_datagram(node_a().public_key);
        item.datagram.assign(own.begin(), own.end());
        item.datagram.insert(item.datagram.end(), bytes.begin(), bytes.end());
        break;
      }
      case 5:
        item.datagram = seal(sealer_b(), punch_payload);
        item.sealed_payload.assign(punch_payload.begin(), punch_payload.end());
        item.b_sealed_intact = true;
        break;
    }
    items.push_back(std::move(item));
  }
  return items;
}

bool came_through_relay(const Endpoint& source, bool relay_set) {
  return relay_set ? source == kRelay : source.port() == default_relay_port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool relay_set = (data[0] & 1) != 0;
  const std::vector<Item> items = read_items(std::span(data + 1, size - 1));

  static Node node;
  node.reset(relay_set);
  PacketEncryptor& encryptor = *node.encryptor;
  RoutingTable& table = node.table;

  // What each datagram should do, item by item.
  // A new source takes B's endpoint over only once the current one has been silent a while, so
  // the endpoint stays the usual one or becomes the source of one of B's direct datagrams.
  std::vector<std::optional<Endpoint>> endpoints{kUsualB};
  bool direct = false;
  bool seen = false;
  std::vector<Bytes> expected_writes;
  for (const Item& item : items) {
    Bytes out(item.datagram.size(), 0);
    const auto opened = encryptor.decrypt(item.datagram, out);
    if (item.b_sealed_intact) {
      check(opened && opened->sender == kPeerB && opened->size == item.sealed_payload.size() &&
                std::equal(item.sealed_payload.begin(), item.sealed_payload.end(), out.begin()),
            "what B sealed opens as B's, byte for byte");
    }
    if (!opened) {
      check(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }),
            "a datagram that does not open leaves nothing in the buffer");
      const bool own_key = item.datagram.size() >= kSealedOffset &&
                           std::equal(node_a().public_key.begin(), node_a().public_key.end(),
                                      item.datagram.begin() + kSenderKeyOffset);
      check((opened.error().kind() == CryptoError::LoopbackPacket) == own_key, "only A's own key is a loopback");
      continue;
    }
    check(opened->sender == kPeerB && item.b_sealed_intact, "only what B sealed, unchanged, opens");
    if (opened->size >= 20) {
      const bool from_b = (out[0] >> 4) == 4 && std::equal(kAddressB.bytes().begin(), kAddressB.bytes().end(), out.begin() + 12);
      if (!from_b) continue;  // refused: a packet B may not send
      expected_writes.emplace_back(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(opened->size));
    }
    seen = true;
    if (!came_through_relay(item.source, relay_set)) {
      endpoints.push_back(item.source);
      direct = true;
    }
  }

  node.receive(items);

  // A datagram that comes again is a replay and is dropped, so what reaches the adapter is B's
  // packets from its own address, in order, with some of the repeated ones left out.
  {
    std::size_t next = 0;
    for (const Bytes& written : node.tun->written) {
      while (next < expected_writes.size() && expected_writes[next] != written) ++next;
      check(next < expected_writes.size(), "only B's packets from its own address reach the adapter, in order");
      ++next;
    }
  }
  check(std::find(endpoints.begin(), endpoints.end(), table.get_endpoint(kAddressB)) != endpoints.end(),
        "B's endpoint is its usual one or where one of its direct datagrams came from");
  // A direct datagram from another source than B's endpoint (one that may not take it over yet)
  // counts no activity, so direct activity implies a direct datagram, not the other way round.
  if (table.is_direct_active(kPeerB)) check(direct, "direct activity only from a direct datagram");
  if (table.get_last_seen(kAddressB).has_value()) check(seen, "B is seen only when one of its datagrams counted");
  check(table.list_routes().size() == 1 && table.get_relay_endpoint() == (relay_set ? std::optional(kRelay) : std::nullopt),
        "no datagram adds a route or changes the relay");
  static const KeyPair stranger = fuzz::fixed_key_pair(3);
  check(!encryptor.key_store().find_by_public_key(stranger.public_key), "a stranger is never filed");
  return 0;
}
