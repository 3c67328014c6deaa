// The STUN message reader and the STUN client against a real server: Debian's coturn on
// 127.0.0.2, started by the test (Linux only).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "stun_test_helpers.hpp"
#include "vez/fixtures/stun_server.hpp"
#include "vez/test_support/run_coroutine.hpp"
#include "vez/transport/stun_client.hpp"
#include "vez/transport/stun_message.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
using namespace stun;
using test_support::run_coroutine;
using testing::bind_transport;
using testing::describe;
using testing::text_of;
using Bytes = std::vector<std::uint8_t>;

Endpoint endpoint(const char* address, std::uint16_t port) { return Endpoint(asio::ip::make_address_v4(address), port); }

// The transport's endpoint as a socket on 127.0.0.2 sees it: the source of a datagram it sends
// there (the address the system picks on loopback and the bound port).
Task<Endpoint> seen_from_loopback(UdpTransport& transport) {
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::udp::socket peer(executor, endpoint("127.0.0.2", 0));
  auto channel = co_await transport.lock_stun_channel();
  const Bytes hello{1, 2, 3};
  if (channel) co_await channel->send_to(hello, peer.local_endpoint());
  std::array<std::uint8_t, 8> in{};
  Endpoint from;
  co_await peer.async_receive_from(asio::buffer(in), from, asio::as_tuple(asio::use_awaitable));
  co_return from;
}

// A real server's answer (coturn on 127.0.0.2) reads as the asking socket's own endpoint, and
// the same answer checked against another transaction ID is refused.
TEST(StunMessageTest, CoturnAnswerGivesTheSocketsOwnEndpoint) {
  if (!fixtures::turnserver_available()) GTEST_SKIP() << "coturn (turnserver) is not installed";
  auto server = fixtures::StunServer::start({.addresses = {"127.0.0.2"}});
  ASSERT_TRUE(server) << server.error();

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((*server)->port());
  inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
  const TransactionId id = new_transaction_id();
  const BindingRequest request = make_binding_request(id);
  ASSERT_EQ(sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 20);

  // A generous wait: coturn is another process, and a loaded machine may run it late.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  std::array<std::uint8_t, 1500> buffer{};
  const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
  close(fd);
  ASSERT_GT(n, 0);
  const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(n));

  EXPECT_EQ(parse_binding_answer(datagram, id), endpoint("127.0.0.2", ntohs(local.sin_port)));
  TransactionId other = id;
  other[11] ^= 1;
  EXPECT_EQ(parse_binding_answer(datagram, other), std::nullopt);
}

TEST(DiscoverPublicEndpointTest, CoturnOnLoopbackGivesTheSocketsOwnEndpoint) {
  if (!fixtures::turnserver_available()) GTEST_SKIP() << "coturn (turnserver) is not installed";
  auto server = fixtures::StunServer::start({.addresses = {"127.0.0.2"}});
  ASSERT_TRUE(server) << server.error();
  const std::string primary = (*server)->endpoint_text();

  auto got = run_coroutine([&]() -> Task<std::pair<std::string, std::string>> {
    auto transport = co_await bind_transport();
    if (!transport) co_return std::pair{std::string("no transport"), std::string()};
    StunClient client(transport, {.primary = primary});
    // The client waits 1 s for each answer, which a loaded machine can make coturn miss: a
    // timed-out discovery is made again (a fresh request), up to a generous number of times.
    auto discovered = co_await client.discover_public_endpoint();
    for (int again = 0; again < 20 && !discovered && discovered.error().text() == "STUN request timed out"; ++again) {
      discovered = co_await client.discover_public_endpoint();
    }
    const Endpoint seen = co_await seen_from_loopback(*transport);
    co_return std::pair{describe(discovered), text_of(seen)};
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, got->second);
}

}  // namespace
}  // namespace vez
