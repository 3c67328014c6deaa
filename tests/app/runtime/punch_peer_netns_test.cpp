// Both punches of punch_peer through the real UDP transport, with nothing in between: in a network
// namespace of the test's own whose default route leads into a veth pair, the punch to the
// peer's endpoint reaches a socket on 127.0.0.2 and the broadcast copy (which the kernel loops
// back to local sockets) a socket bound to the broadcast address on the same port.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "vez/base/base64.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/crypto/key_store.hpp"
#include "vez/runtime/punch_peer.hpp"
#include "vez/test_support/network_namespace.hpp"
#include "vez/test_support/run_coroutine.hpp"
#include "vez/transport/udp_transport.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

class PunchPeerNetns : public test_support::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A veth pair with both ends inside stands in for a network card (the dummy link type needs a
    // kernel module that containers may lack).
    ASSERT_TRUE(ns().ip_ok({"link", "add", "vz0", "type", "veth", "peer", "name", "vz0p"}));
    ASSERT_TRUE(ns().ip_ok({"link", "set", "vz0p", "up"}));
    ASSERT_TRUE(ns().ip_ok({"address", "add", "10.9.0.1/24", "dev", "vz0"}));
    ASSERT_TRUE(ns().ip_ok({"link", "set", "vz0", "up"}));
    ASSERT_TRUE(ns().ip_ok({"route", "add", "default", "dev", "vz0"}));
  }
};

// A socket bound to `address` on `port` (0: any), sharing the port with the test's other socket.
asio::ip::udp::socket bound_socket(asio::io_context& context, const char* address, std::uint16_t port) {
  asio::ip::udp::socket socket(context, asio::ip::udp::v4());
  socket.set_option(asio::socket_base::reuse_address(true));
  socket.bind(Endpoint(asio::ip::make_address_v4(address), port));
  socket.non_blocking(true);
  return socket;
}

std::optional<Bytes> waiting_datagram(asio::ip::udp::socket& socket) {
  Bytes buffer(2048);
  Endpoint from;
  boost::system::error_code ec;
  const std::size_t n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
  if (ec) return std::nullopt;
  buffer.resize(n);
  return buffer;
}

TEST_F(PunchPeerNetns, EndpointAndBroadcastPunchesArriveSealedForThePeer) {
  ns().run([&] {
    KeyPair us = generate_keypair();
    auto encryptor = std::make_shared<PacketEncryptor>(KeyStore(us.secret, us.public_key));
    KeyPair peer = generate_keypair();
    PacketEncryptor peer_encryptor(KeyStore(peer.secret, peer.public_key));
    ASSERT_TRUE(peer_encryptor.perform_handshake(PeerId::generate(), us.public_key).has_value());

    asio::io_context context;
    auto unicast = bound_socket(context, "127.0.0.2", 0);
    const std::uint16_t port = unicast.local_endpoint().port();
    auto broadcast = bound_socket(context, "255.255.255.255", port);

    RoutingTable table;
    auto peer_names = std::make_shared<Cell<std::map<std::string, std::string>>>();
    const nlohmann::json entry = {{"publicKey", encode_base64(peer.public_key)},
                                  {"vpnIp", "10.0.0.2"},
                                  {"publicEndpoint", "127.0.0.2:" + std::to_string(port)},
                                  {"deviceName", "peer"}};
    auto punched = test_support::run_coroutine([&]() -> Task<std::optional<VpnIp>> {
      auto transport = co_await UdpTransport::bind(0);
      EXPECT_TRUE(transport.has_value());
      if (!transport) co_return std::nullopt;
      auto send = std::make_shared<SendPacketUseCase>(*transport, encryptor);
      auto result =
          co_await punch_peer(read_server_peer(entry), encode_base64(us.public_key), parse_socket_address("198.51.100.1:1"),
                              table, encryptor, send, peer_names);
      (*transport)->close();
      co_return result;
    });
    ASSERT_TRUE(punched);
    EXPECT_EQ(*punched, VpnIp::parse("10.0.0.2"));

    for (auto* socket : {&unicast, &broadcast}) {
      SCOPED_TRACE(socket == &unicast ? "endpoint" : "broadcast");
      const auto datagram = waiting_datagram(*socket);
      ASSERT_TRUE(datagram);
      EXPECT_EQ(datagram->size(), 93u);
      Bytes opened(datagram->size());
      const auto result = peer_encryptor.decrypt(*datagram, opened);
      ASSERT_TRUE(result.has_value());
      opened.resize(result->size);
      EXPECT_EQ(opened, Bytes{0x01});
      EXPECT_EQ(waiting_datagram(*socket), std::nullopt);
    }
  });
}

}  // namespace
}  // namespace vez
