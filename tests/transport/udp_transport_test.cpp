#include "vez/transport/udp_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "vez/platform/udp_batch.hpp"
#include "vez/test_support/run_coroutine.hpp"
#include "vez/test_support/test_address.hpp"
#include "vez/test_support/under_wine.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
using test_support::run_coroutine;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const auto kTestAddress = test_support::test_address();

using test_support::yield;

Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A bound transport and a peer socket on the test address that talks to it.
struct Pair {
  std::shared_ptr<UdpTransport> transport;
  asio::ip::udp::socket peer;
  Endpoint target;  // the transport's port on the test address

  Task<void> send(const Bytes& bytes) {
    auto [ec, n] = co_await peer.async_send_to(asio::buffer(bytes), target, asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec) << ec.message();
    (void)n;
  }
  Endpoint peer_endpoint() const { return peer.local_endpoint(); }
};

Task<std::optional<Pair>> make_pair() {
  auto bound = co_await UdpTransport::bind(0);
  EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error().display());
  if (!bound) co_return std::nullopt;
  asio::ip::udp::socket peer(co_await asio::this_coro::executor, Endpoint(kTestAddress, 0));
  co_return Pair{std::move(*bound), std::move(peer), Endpoint(kTestAddress, 0)};
}

// The transport's bound port as the peer sees it: the source of a datagram the transport sends
// (local_endpoint would need a default route, which a test machine may lack).
Task<std::uint16_t> bound_port(Pair& pair) {
  auto channel = co_await pair.transport->lock_stun_channel();
  EXPECT_TRUE(channel.has_value());
  if (!channel) co_return 0;
  Bytes hello{1, 2, 3};
  auto sent = co_await channel->send_to(hello, pair.peer_endpoint());
  EXPECT_TRUE(sent.has_value());
  std::array<std::uint8_t, 16> in{};
  Endpoint from;
  auto [ec, n] = co_await pair.peer.async_receive_from(asio::buffer(in), from, asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec);
  EXPECT_EQ(n, 3u);
  co_return from.port();
}

Task<std::optional<Pair>> connected_pair() {
  auto pair = co_await make_pair();
  if (!pair) co_return std::nullopt;
  pair->target = Endpoint(kTestAddress, co_await bound_port(*pair));
  co_return pair;
}

Bytes with_cookie(std::size_t size, std::size_t cookie_at = 4, std::array<std::uint8_t, 4> cookie = {0x21, 0x12, 0xA4, 0x42}) {
  Bytes bytes(size, 0x5A);
  for (std::size_t i = 0; i < 4 && cookie_at + i < size; ++i) bytes[cookie_at + i] = cookie[i];
  return bytes;
}

struct SplitCase {
  const char* name;
  Bytes datagram;
  bool to_stun;
};

// The STUN/VPN split at its boundaries: only the length and bytes 4 to 7 decide.
TEST(UdpTransport, SortsStunFromVpnTrafficAtTheBoundaries) {
  const std::vector<SplitCase> cases{
      {"20 bytes with the cookie", with_cookie(20), true},
      {"19 bytes with the cookie", with_cookie(19), false},
      {"cookie with its last byte off", with_cookie(20, 4, {0x21, 0x12, 0xA4, 0x43}), false},
      {"cookie at bytes 0 to 3", with_cookie(20, 0), false},
      {"long datagram with the cookie", with_cookie(1200), true},
      {"empty datagram", Bytes{}, false},
      {"one byte", Bytes{0x01}, false},
  };
  auto done = run_coroutine([&]() -> Task<void> {
    auto pair = co_await connected_pair();
    if (!pair) co_return;
    const Bytes marker{'m', 'a', 'r', 'k'};
    std::vector<std::uint8_t> buffer(2048);
    for (const auto& c : cases) {
      // (No SCOPED_TRACE here: a coroutine may resume on another thread.)
      co_await pair->send(c.datagram);
      if (c.to_stun) {
        auto channel = co_await pair->transport->lock_stun_channel();
        auto got = co_await channel->receive_for(10s);
        EXPECT_TRUE(got.has_value()) << c.name;
        if (got) {
          EXPECT_EQ(got->bytes, c.datagram) << c.name;
          EXPECT_EQ(got->source, pair->peer_endpoint()) << c.name;
        }
        // ...and not on the data channel: the next data datagram there is the marker.
        co_await pair->send(marker);
        auto next = co_await pair->transport->receive(buffer);
        EXPECT_TRUE(next.has_value()) << c.name;
        if (next) {
          EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(next->size)), marker) << c.name;
        }
      } else {
        auto got = co_await pair->transport->receive(buffer);
        EXPECT_TRUE(got.has_value()) << c.name;
        if (got) {
          EXPECT_EQ(got->size, c.datagram.size()) << c.name;
          EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->size)), c.datagram) << c.name;
          EXPECT_EQ(got->source, pair->peer_endpoint()) << c.name;
        }
        auto channel = co_await pair->transport->lock_stun_channel();
        auto stun = co_await channel->receive_until(std::chrono::steady_clock::now());
        EXPECT_FALSE(stun.has_value()) << c.name;  // nothing went to the STUN channel
      }
    }
  });
  ASSERT_TRUE(done);
}

TEST(UdpTransport, ShortBufferTakesTheStartAndTheRestIsGone) {
  auto done = run_coroutine([&]() -> Task<void> {
    auto pair = co_await connected_pair();
    if (!pair) co_return;
    Bytes thirty(30);
    for (std::size_t i = 0; i < thirty.size(); ++i) thirty[i] = static_cast<std::uint8_t>(i);
    co_await pair->send(thirty);
    const Bytes next_datagram{0xEE, 0xFF};
    co_await pair->send(next_datagram);
    std::vector<std::uint8_t> small(10);
    auto got = co_await pair->transport->receive(small);
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_EQ(got->size, 10u);
    }
    EXPECT_EQ(Bytes(small.begin(), small.end()), Bytes(thirty.begin(), thirty.begin() + 10));
    auto next = co_await pair->transport->receive(small);
    EXPECT_TRUE(next.has_value());
    if (next) {
      EXPECT_EQ(next->size, 2u);
      EXPECT_EQ(small[0], 0xEE);
    }
  });
  ASSERT_TRUE(done);
}

TEST(UdpTransport, HeldPortIsRefusedAndCloseOrReleaseFreesIt) {
  auto done = run_coroutine([&]() -> Task<void> {
    auto pair = co_await connected_pair();
    if (!pair) co_return;
    const auto port = pair->target.port();
    auto second = co_await UdpTransport::bind(port);
    EXPECT_FALSE(second.has_value());
    if (!second) {
      EXPECT_EQ(second.error().kind(), NetworkError::BindError);
      // The system's own text ("Address already in use" on Linux).
      const boost::system::error_code in_use = asio::error::address_in_use;
      EXPECT_EQ(second.error().display(), "Failed to bind socket: " + in_use.message());
    }
    pair->transport->close();
    pair->transport->close();  // idempotent
    auto again = co_await UdpTransport::bind(port);
    // Wine lets the port go only once the closed socket's pending receive has been cancelled, a
    // moment after the close; Linux and Windows at once.
    for (int i = 0; i < 100 && !again && test_support::under_wine(); ++i) {
      co_await pause(20ms);
      again = co_await UdpTransport::bind(port);
    }
    EXPECT_TRUE(again.has_value());
    if (!again) co_return;
    // Releasing the last share closes it as well.
    again->reset();
    auto third = co_await UdpTransport::bind(port);
    EXPECT_TRUE(third.has_value());
  });
  ASSERT_TRUE(done);
}

TEST(UdpTransport, CloseEndsWaitsAndLaterUse) {
  auto done = run_coroutine([&](asio::io_context& context) -> Task<void> {
    auto pair = co_await connected_pair();
    if (!pair) co_return;
    auto transport = pair->transport;
    std::atomic<bool> receive_ended{false};
    asio::co_spawn(asio::make_strand(context), [transport, &receive_ended]() -> Task<void> {
      std::array<std::uint8_t, 64> buffer{};
      auto r = co_await transport->receive(buffer);
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_EQ(r.error().display(), "Failed to receive packet: Data receiver channel closed");
      }
      receive_ended = true;
    }, asio::detached);
    for (int i = 0; i < 20; ++i) co_await yield();
    transport->close();
    while (!receive_ended) co_await pause(1ms);

    std::array<std::uint8_t, 4> buffer{};
    auto later = co_await transport->receive(buffer);
    EXPECT_FALSE(later.has_value());
    Bytes one{1};
    auto sent = co_await transport->send_to(one, pair->peer_endpoint());
    EXPECT_FALSE(sent.has_value());
    if (!sent) {
      EXPECT_EQ(sent.error().kind(), NetworkError::SendError);
    }
    auto channel = co_await transport->lock_stun_channel();
    auto stun = co_await channel->receive_for(10s);
    EXPECT_FALSE(stun.has_value());
    if (!stun) {
      EXPECT_EQ(stun.error(), StunWaitError::Closed);
    }
    auto local = transport->local_endpoint();
    EXPECT_FALSE(local.has_value());
  });
  ASSERT_TRUE(done);
}

// A batch receiver waiting on its own handle of the socket is woken by `close`: it reports the
// close, and so does every later receive.
TEST(UdpTransport, CloseEndsABatchReceiversWait) {
  auto done = run_coroutine([&](asio::io_context& context) -> Task<void> {
    auto pair = co_await connected_pair();
    if (!pair) co_return;
    auto transport = pair->transport;
    CancellationToken token;
    std::atomic<bool> ended{false};
    asio::co_spawn(asio::make_strand(context), [transport, token, &ended]() -> Task<void> {
      auto receiver = open_datagram_receiver(transport, token);
      PacketBatch batch(64, receive_buffer_size);
      for (int i = 0; i < 2; ++i) {
        auto got = co_await receiver->receive(batch);  // nothing was sent: the first one waits
        EXPECT_FALSE(got.has_value());
        if (!got) EXPECT_EQ(got.error().display(), "Failed to receive packet: Data receiver channel closed");
      }
      ended = true;
    }, asio::detached);
    co_await pause(50ms);
    transport->close();
    while (!ended) co_await pause(1ms);
  });
  ASSERT_TRUE(done);
}

// STUN-looking datagrams that nobody reads fill the STUN channel to 64 and are then dropped; VPN
// traffic behind them keeps flowing, and the channel keeps the first 64 in order.
TEST(UdpTransport, FullStunChannelNeverHoldsBackData) {
  auto done = run_coroutine([&]() -> Task<void> {
    auto pair = co_await connected_pair();
    if (!pair) co_return;
    constexpr int kStun = 100;
    for (int i = 0; i < kStun; ++i) {
      auto datagram = with_cookie(24);
      datagram[20] = static_cast<std::uint8_t>(i);
      co_await pair->send(datagram);
      if (i % 25 == 24) co_await pause(2ms);  // pacing, so the socket's own buffer never overflows
    }
    const Bytes data{'v', 'p', 'n'};
    co_await pair->send(data);
    std::array<std::uint8_t, 64> buffer{};
    auto got = co_await pair->transport->receive(buffer);
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->size)), data);
    }

    auto channel = co_await pair->transport->lock_stun_channel();
    std::vector<int> numbers;
    for (;;) {
      auto next = co_await channel->receive_until(std::chrono::steady_clock::now());
      if (!next) break;
      numbers.push_back(next->bytes[20]);
    }
    EXPECT_EQ(numbers.size(), stun_channel_capacity);
    for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<int>(i));
  });
  ASSERT_TRUE(done);
}

// Nobody receives while more than 2048 data datagrams arrive: none is dropped, they wait (the
// rest in the socket) and come out in order.
TEST(UdpTransport, FullDataChannelHoldsTrafficBack) {
  auto done = run_coroutine([&]() -> Task<void> {
    auto pair = co_await connected_pair();
    if (!pair) co_return;
    const int total = static_cast<int>(data_channel_capacity) + 16;
    for (int i = 0; i < total; ++i) {
      Bytes datagram{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xFF)};
      co_await pair->send(datagram);
      if (i % 32 == 31) co_await pause(2ms);  // pacing, so the socket's own buffer never overflows
    }
    std::array<std::uint8_t, 8> buffer{};
    for (int i = 0; i < total; ++i) {
      auto got = co_await pair->transport->receive(buffer);
      EXPECT_TRUE(got.has_value());
      if (!got) co_return;
      EXPECT_EQ((buffer[0] << 8) | buffer[1], i);
      if (((buffer[0] << 8) | buffer[1]) != i) co_return;
    }
  });
  ASSERT_TRUE(done);
}

// One STUN exchange at a time: a second holder waits until the first lets go, and the first one's
// sends leave from the transport's own port.
TEST(UdpTransport, StunChannelIsExclusiveAndSendsFromTheTransportsPort) {
  auto done = run_coroutine([&](asio::io_context& context) -> Task<void> {
    auto pair = co_await connected_pair();
    if (!pair) co_return;
    auto locked = co_await pair->transport->lock_stun_channel();
    EXPECT_TRUE(locked.has_value());
    if (!locked) co_return;
    std::optional<StunChannel> first(std::move(*locked));
    std::atomic<bool> second_has_it{false};
    auto transport = pair->transport;
    asio::co_spawn(asio::make_strand(context), [transport, &second_has_it]() -> Task<void> {
      auto second = co_await transport->lock_stun_channel();
      second_has_it = second.has_value();
    }, asio::detached);
    for (int i = 0; i < 5; ++i) co_await pause(2ms);
    EXPECT_FALSE(second_has_it.load());

    Bytes request = with_cookie(20);
    auto sent = co_await first->send_to(request, pair->peer_endpoint());
    EXPECT_TRUE(sent.has_value());
    std::array<std::uint8_t, 64> in{};
    Endpoint from;
    auto [ec, n] = co_await pair->peer.async_receive_from(asio::buffer(in), from, asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(from.port(), pair->target.port());

    first.reset();  // releases the lock
    while (!second_has_it) co_await pause(1ms);
  });
  ASSERT_TRUE(done);
}

TEST(UdpTransport, StunWaitEndsAtItsDeadlineAndTakesQueuedDatagramsAfterIt) {
  auto done = run_coroutine([&]() -> Task<void> {
    auto pair = co_await connected_pair();
    if (!pair) co_return;
    auto channel = co_await pair->transport->lock_stun_channel();
    auto start = std::chrono::steady_clock::now();
    auto nothing = co_await channel->receive_for(50ms);
    EXPECT_FALSE(nothing.has_value());
    if (!nothing) {
      EXPECT_EQ(nothing.error(), StunWaitError::TimedOut);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    auto answer = with_cookie(20);
    co_await pair->send(answer);
    auto got = co_await channel->receive_for(10s);
    EXPECT_TRUE(got.has_value());
    co_await pair->send(answer);
    // Queued, so taken even with a deadline that has passed.
    for (int i = 0; i < 1000; ++i) {
      auto late = co_await channel->receive_until(std::chrono::steady_clock::time_point::min());
      if (late) co_return;
      co_await pause(1ms);
    }
    ADD_FAILURE() << "the queued STUN datagram never came out";
  });
  ASSERT_TRUE(done);
}

TEST(UdpTransport, SendToReportsTheSystemsRefusal) {
  // Wine hands a send it refused at once to the completion port as well, and Asio, which has
  // completed it already, then completes it a second time on freed memory (the process crashes).
  if (test_support::under_wine()) GTEST_SKIP() << "Wine completes a refused send twice";
  auto done = run_coroutine([&]() -> Task<void> {
    auto pair = co_await connected_pair();
    if (!pair) co_return;
    Bytes too_long(70000, 0);
    auto sent = co_await pair->transport->send_to(too_long, pair->peer_endpoint());
    EXPECT_FALSE(sent.has_value());
    if (!sent) {
      EXPECT_EQ(sent.error().display(), "Failed to send packet: Message too long");
    }
    Bytes one{1};
    auto v6 = co_await pair->transport->send_to(one, Endpoint(asio::ip::make_address("::1"), 9));
    EXPECT_FALSE(v6.has_value());
    if (!v6) {
      EXPECT_EQ(v6.error().kind(), NetworkError::SendError);
    }
  });
  ASSERT_TRUE(done);
}

// Sequence-numbered datagram `i` (two bytes, big-endian) and its number.
Bytes numbered(int i) { return Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xFF)}; }
int number_of(std::span<const std::uint8_t> bytes) { return bytes.size() == 2 ? (bytes[0] << 8) | bytes[1] : -1; }

// With no batch receiver left, the transport's own receive loop reads the socket again: a
// datagram numbered `number` comes out of `receive`.
Task<void> expect_read_by_the_receive_loop(Pair& pair, int number) {
  co_await pair.send(numbered(number));
  std::array<std::uint8_t, 8> buffer{};
  auto again = co_await pair.transport->receive(buffer);
  EXPECT_TRUE(again.has_value());
  if (again) EXPECT_EQ(number_of(std::span(buffer).first(again->size)), number);
}

// The ingress loop's receiver: what the receive loop queued before it comes first, then the
// datagrams waiting on the socket, several per batch and never more than the batch holds, all in
// order; STUN answers among them go to the STUN channel. A cancelled token ends its wait, and once
// it is gone the receive loop reads the socket again.
TEST(UdpTransport, BatchReceiverFillsAndDrainsBatchesInOrderAndGivesTheSocketBack) {
  auto done = run_coroutine([&]() -> Task<void> {
    auto pair = co_await connected_pair();
    if (!pair) co_return;
    constexpr int kQueued = 10;
    constexpr int kEachRound = 100;  // what the socket's own buffer holds of them
    constexpr int kTotal = kQueued + 2 * kEachRound;
    for (int i = 0; i < kQueued; ++i) co_await pair->send(numbered(i));
    co_await pause(50ms);  // the receive loop has queued them meanwhile

    CancellationToken token;
    auto receiver = open_datagram_receiver(pair->transport, token);
    PacketBatch batch(64, receive_buffer_size);
    std::vector<int> numbers;
    std::size_t largest = 0;
    std::size_t batches = 0;
    for (int round = 0; round < 2; ++round) {
      // More than a batch holds arrives while nobody receives, STUN answers mixed in.
      for (int i = kQueued + round * kEachRound; i < kQueued + (round + 1) * kEachRound; ++i) {
        co_await pair->send(numbered(i));
        if (i % 50 == 0) {
          auto stun = with_cookie(24);
          stun[20] = static_cast<std::uint8_t>(i / 50);
          co_await pair->send(stun);
        }
      }
      co_await pause(20ms);
      while (numbers.size() < static_cast<std::size_t>(kQueued + (round + 1) * kEachRound)) {
        auto got = co_await receiver->receive(batch);
        EXPECT_TRUE(got.has_value());
        if (!got) co_return;
        EXPECT_FALSE(batch.empty());
        ++batches;
        largest = std::max(largest, batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
          numbers.push_back(number_of(batch.bytes(i)));
          EXPECT_EQ(batch.source(i), pair->peer_endpoint());
        }
      }
    }
    for (int i = 0; i < kTotal; ++i) EXPECT_EQ(numbers[static_cast<std::size_t>(i)], i);
    EXPECT_GE(largest, 63u) << "a full socket fills a whole batch (but for a STUN answer sorted out)";
    EXPECT_LT(batches, static_cast<std::size_t>(kTotal) / 4) << "datagrams were taken one at a time";

    // The STUN answers went to their channel, in order.
    {
      auto channel = co_await pair->transport->lock_stun_channel();
      for (int k = 1; k <= (kTotal - 1) / 50; ++k) {
        auto next = co_await channel->receive_for(1s);
        EXPECT_TRUE(next.has_value());
        if (next) EXPECT_EQ(next->bytes[20], k);
      }
    }

    // A wait is ended by the token: the receive comes back empty.
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer later(executor, 50ms);
    later.async_wait([token](const boost::system::error_code&) { token.cancel(); });
    const auto before = std::chrono::steady_clock::now();
    auto cancelled = co_await receiver->receive(batch);
    EXPECT_TRUE(cancelled.has_value());
    EXPECT_TRUE(batch.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

    // Without the receiver the transport's own receive loop reads the socket again.
    receiver.reset();
    co_await expect_read_by_the_receive_loop(*pair, kTotal);
  });
  ASSERT_TRUE(done);
}

// Receivers made together take turns at the socket and number their batches in the order they
// took them: sorted by number, the batches give back every datagram in the order it came, also
// the ones the receive loop had queued before; once all are gone the loop reads again.
TEST(UdpTransport, BatchReceiversMadeTogetherNumberTheirBatchesInTheOrderTaken) {
  auto done = run_coroutine([&]() -> Task<void> {
    auto pair = co_await connected_pair();
    if (!pair) co_return;
    constexpr int kQueued = 5;
    constexpr int kTotal = 200;
    for (int i = 0; i < kQueued; ++i) co_await pair->send(numbered(i));
    co_await pause(50ms);  // the receive loop has queued them meanwhile

    CancellationToken token;
    auto receivers = pair->transport->batch_receivers(token, 3);
    EXPECT_EQ(receivers.size(), 3u);
    std::map<std::uint64_t, std::vector<int>> by_number;
    PacketBatch batch(16, receive_buffer_size);
    int sent = kQueued;
    for (std::size_t turn = 0; turn < 1000; ++turn) {
      for (int k = 0; k < 40 && sent < kTotal; ++k) co_await pair->send(numbered(sent++));
      co_await pause(5ms);
      auto got = co_await receivers[turn % receivers.size()]->receive(batch);
      EXPECT_TRUE(got.has_value());
      if (!got) co_return;
      EXPECT_FALSE(by_number.contains(batch.sequence())) << "a number given twice";
      auto& numbers = by_number[batch.sequence()];
      for (std::size_t i = 0; i < batch.size(); ++i) numbers.push_back(number_of(batch.bytes(i)));
      std::size_t taken = 0;
      for (const auto& [number, items] : by_number) taken += items.size();
      if (sent == kTotal && taken == static_cast<std::size_t>(kTotal)) break;
    }
    std::vector<int> in_order;
    std::uint64_t expected_number = 0;
    for (const auto& [number, items] : by_number) {
      EXPECT_EQ(number, expected_number++) << "the numbers run 0, 1, 2, ...";
      in_order.insert(in_order.end(), items.begin(), items.end());
    }
    EXPECT_EQ(in_order.size(), static_cast<std::size_t>(kTotal));
    if (in_order.size() != static_cast<std::size_t>(kTotal)) co_return;
    for (int i = 0; i < kTotal; ++i) EXPECT_EQ(in_order[static_cast<std::size_t>(i)], i);

    receivers.clear();
    co_await expect_read_by_the_receive_loop(*pair, kTotal);
  });
  ASSERT_TRUE(done);
}

// Several datagrams per system call leave in their order, each with its own outcome: one to an
// IPv6 destination fails as `send_to` would, the others are sent.
TEST(UdpTransport, SendBatchKeepsTheOrderAndGivesEachItsOutcome) {
  auto done = run_coroutine([&]() -> Task<void> {
    auto pair = co_await connected_pair();
    if (!pair) co_return;
    constexpr int kCount = 100;  // what the peer socket's own buffer holds of them
    std::vector<Bytes> payloads;
    for (int i = 0; i < kCount; ++i) {
      Bytes p(i == kCount - 1 ? 100 : 400, 0);  // equal sizes (grouped where the kernel can), a shorter last
      p[0] = static_cast<std::uint8_t>(i >> 8);
      p[1] = static_cast<std::uint8_t>(i & 0xFF);
      payloads.push_back(std::move(p));
    }
    std::vector<OutgoingDatagram> batch;
    for (int i = 0; i < kCount; ++i) batch.push_back(OutgoingDatagram{payloads[static_cast<std::size_t>(i)], pair->peer_endpoint(), {}});
    const Endpoint unreachable(asio::ip::make_address("::1"), 9);
    batch.insert(batch.begin() + 70, OutgoingDatagram{payloads[0], unreachable, {}});
    co_await pair->transport->send_batch(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ(batch[i].outcome.has_value(), i != 70) << i;
    }
    if (!batch[70].outcome) EXPECT_EQ(batch[70].outcome.error().kind(), NetworkError::SendError);

    std::array<std::uint8_t, 2048> in{};
    for (int i = 0; i < kCount; ++i) {
      Endpoint from;
      auto [ec, n] = co_await pair->peer.async_receive_from(asio::buffer(in), from, asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, i == kCount - 1 ? 100u : 400u);
      EXPECT_EQ((in[0] << 8) | in[1], i);
      if (((in[0] << 8) | in[1]) != i) co_return;
    }
  });
  ASSERT_TRUE(done);
}

// A run of equal datagrams sent as one segmented message (the last shorter), one of them
// STUN-looking: whichever reads the socket, the run is split back into its datagrams, each sorted
// on its own, with its size, its source and its place in the order.
struct JoinedRunCase {
  const char* name;
  bool batch_receiver;  // else the transport's receive loop and `receive`
};

class JoinedRuns : public ::testing::TestWithParam<JoinedRunCase> {};

TEST_P(JoinedRuns, AreSplitAndSortedDatagramByDatagram) {
  const bool through_batch_receiver = GetParam().batch_receiver;
  auto done = run_coroutine([&]() -> Task<void> {
    auto pair = co_await connected_pair();
    if (!pair) co_return;
    CancellationToken token;
    auto receiver = through_batch_receiver ? open_datagram_receiver(pair->transport, token) : nullptr;
    std::vector<Bytes> run;
    for (int i = 0; i < 7; ++i) {
      Bytes datagram(i == 6 ? 100 : 300, static_cast<std::uint8_t>(i));
      datagram[0] = static_cast<std::uint8_t>(i);
      if (i == 2) datagram = with_cookie(300);
      run.push_back(std::move(datagram));
    }
    std::vector<platform::DatagramToSend> sends;
    for (const Bytes& datagram : run) sends.push_back(platform::DatagramToSend{datagram, pair->target, -1});
    pair->peer.non_blocking(true);
    platform::SendOffload offload;
    EXPECT_EQ(platform::send_datagrams(pair->peer.native_handle(), sends, offload), sends.size());

    std::vector<Bytes> data;
    if (receiver) {
      PacketBatch batch(64, receive_buffer_size);
      while (data.size() < 6) {
        auto got = co_await receiver->receive(batch);
        EXPECT_TRUE(got.has_value());
        if (!got) co_return;
        for (std::size_t i = 0; i < batch.size(); ++i) {
          data.emplace_back(batch.bytes(i).begin(), batch.bytes(i).end());
          EXPECT_EQ(batch.source(i), pair->peer_endpoint());
        }
      }
    } else {
      std::vector<std::uint8_t> buffer(receive_buffer_size);
      while (data.size() < 6) {
        auto got = co_await pair->transport->receive(buffer);
        EXPECT_TRUE(got.has_value());
        if (!got) co_return;
        data.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->size));
        EXPECT_EQ(got->source, pair->peer_endpoint());
      }
    }
    EXPECT_EQ(data, (std::vector<Bytes>{run[0], run[1], run[3], run[4], run[5], run[6]}));
    auto channel = co_await pair->transport->lock_stun_channel();
    auto stun = co_await channel->receive_for(1s);
    EXPECT_TRUE(stun.has_value());
    if (stun) {
      EXPECT_EQ(stun->bytes, run[2]);
      EXPECT_EQ(stun->source, pair->peer_endpoint());
    }
  });
  ASSERT_TRUE(done);
}

// The data channel is nearly full (nobody receives) when a joined run of more datagrams than its
// room comes: what does not fit waits, and every datagram comes out once and in order, whichever
// reader takes them (the batch receiver starts only after the run has arrived).
TEST_P(JoinedRuns, LargerThanTheChannelsRoomWaitAndComeOutInOrder) {
  const bool through_batch_receiver = GetParam().batch_receiver;
  auto done = run_coroutine([&]() -> Task<void> {
    auto pair = co_await connected_pair();
    if (!pair) co_return;
    constexpr int kRoomLeft = 8;
    constexpr int kRun = 40;
    const int before = static_cast<int>(data_channel_capacity) - kRoomLeft;
    const auto numbered = [](int i, std::size_t size) {
      Bytes datagram(size, 0x33);
      datagram[0] = static_cast<std::uint8_t>(i >> 8);
      datagram[1] = static_cast<std::uint8_t>(i & 0xFF);
      return datagram;
    };
    for (int i = 0; i < before; ++i) {
      co_await pair->send(numbered(i, 2));
      if (i % 32 == 31) co_await pause(2ms);  // pacing, so the socket's own buffer never overflows
    }
    co_await pause(50ms);  // the receive loop has queued them all
    std::vector<Bytes> run;
    for (int i = 0; i < kRun; ++i) run.push_back(numbered(before + i, 300));
    std::vector<platform::DatagramToSend> sends;
    for (const Bytes& datagram : run) sends.push_back(platform::DatagramToSend{datagram, pair->target, -1});
    pair->peer.non_blocking(true);
    platform::SendOffload offload;
    EXPECT_EQ(platform::send_datagrams(pair->peer.native_handle(), sends, offload), sends.size());
    co_await pause(50ms);  // the run has reached the receive loop

    const int total = before + kRun;
    std::vector<int> numbers;
    const auto number_of = [](std::span<const std::uint8_t> bytes) { return (bytes[0] << 8) | bytes[1]; };
    if (through_batch_receiver) {
      CancellationToken token;
      auto receiver = open_datagram_receiver(pair->transport, token);
      PacketBatch batch(64, receive_buffer_size);
      while (numbers.size() < static_cast<std::size_t>(total)) {
        auto got = co_await receiver->receive(batch);
        EXPECT_TRUE(got.has_value());
        if (!got) co_return;
        for (std::size_t i = 0; i < batch.size(); ++i) numbers.push_back(number_of(batch.bytes(i)));
      }
    } else {
      std::vector<std::uint8_t> buffer(receive_buffer_size);
      while (numbers.size() < static_cast<std::size_t>(total)) {
        auto got = co_await pair->transport->receive(buffer);
        EXPECT_TRUE(got.has_value());
        if (!got) co_return;
        numbers.push_back(number_of(buffer));
      }
    }
    for (int i = 0; i < total; ++i) {
      EXPECT_EQ(numbers[static_cast<std::size_t>(i)], i);
      if (numbers[static_cast<std::size_t>(i)] != i) co_return;
    }
  });
  ASSERT_TRUE(done);
}

INSTANTIATE_TEST_SUITE_P(UdpTransport, JoinedRuns,
                         ::testing::Values(JoinedRunCase{"ThroughTheReceiveLoop", false},
                                           JoinedRunCase{"ThroughTheBatchReceiver", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IsCgnatAddress, OnlyTheSharedAddressSpace) {
  struct Case {
    const char* address;
    bool cgnat;
  };
  const std::array<Case, 8> cases{{
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.72.1.9", true},
      {"100.63.255.255", false},
      {"100.128.0.0", false},
      {"10.0.0.1", false},
      {"::ffff:100.64.0.1", false},
      {"fd00::1", false},
  }};
  for (const auto& c : cases) {
    EXPECT_EQ(is_cgnat_address(asio::ip::make_address(c.address)), c.cgnat) << c.address;
  }
}

}  // namespace
}  // namespace vez
