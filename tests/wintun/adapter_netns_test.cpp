// The adapter manager through the real driver library, on a TUN interface in a network namespace
// of the test's own: packets both ways through real sockets, the session's replacement and end,
// and creating the adapter again after a stop.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <set>
#include <vector>

#include "vez/domain/endpoint.hpp"
#include "vez/platform/driver_library.hpp"
#include "vez/wintun/tun_interface_name.hpp"
#include "vez/wintun/wide_text.hpp"
#include "vez/wintun/wintun_abi.h"
#include "vez/test_support/network_namespace.hpp"
#include "vez/test_support/run_coroutine.hpp"
#include "vez/wintun/adapter_manager.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test_support::run_coroutine;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kLocal = "198.18.7.1";  // the adapter's address
constexpr const char* kPeer = "198.18.7.2";   // a "peer" behind the adapter

std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (size % 2 == 1) sum += data[size - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 UDP packet (UDP checksum 0: none).
Bytes udp_packet(const char* from, std::uint16_t from_port, const char* to, std::uint16_t to_port, const Bytes& payload) {
  Bytes p(28 + payload.size(), 0);
  const auto total = static_cast<std::uint16_t>(p.size());
  p[0] = 0x45;
  p[2] = total >> 8;
  p[3] = total & 0xFF;
  p[8] = 64;
  p[9] = 17;
  auto src = asio::ip::make_address_v4(from).to_bytes();
  auto dst = asio::ip::make_address_v4(to).to_bytes();
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  const auto sum = checksum(p.data(), 20);
  p[10] = sum >> 8;
  p[11] = sum & 0xFF;
  p[20] = from_port >> 8;
  p[21] = from_port & 0xFF;
  p[22] = to_port >> 8;
  p[23] = to_port & 0xFF;
  const auto udp_length = static_cast<std::uint16_t>(8 + payload.size());
  p[24] = udp_length >> 8;
  p[25] = udp_length & 0xFF;
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

// The same with identification `identification` and a correct UDP checksum (0xFFFF for a zero sum).
Bytes checked_udp_packet(const char* from, std::uint16_t from_port, const char* to, std::uint16_t to_port,
                         const Bytes& payload, std::uint16_t identification) {
  Bytes p = udp_packet(from, from_port, to, to_port, payload);
  p[4] = identification >> 8;
  p[5] = identification & 0xFF;
  p[10] = p[11] = 0;
  const auto header_sum = checksum(p.data(), 20);
  p[10] = header_sum >> 8;
  p[11] = header_sum & 0xFF;
  Bytes pseudo(p.begin() + 12, p.begin() + 20);
  pseudo.insert(pseudo.end(), {0, 17, p[24], p[25]});
  pseudo.insert(pseudo.end(), p.begin() + 20, p.end());
  const auto sum = checksum(pseudo.data(), pseudo.size());
  p[26] = (sum == 0 ? 0xFFFF : sum) >> 8;
  p[27] = (sum == 0 ? 0xFFFF : sum) & 0xFF;
  return p;
}

bool is_udp_to(const Bytes& packet, const char* to, std::uint16_t port) {
  if (packet.size() < 28 || (packet[0] >> 4) != 4 || packet[9] != 17) return false;
  auto dst = asio::ip::make_address_v4(to).to_bytes();
  return std::equal(dst.begin(), dst.end(), packet.begin() + 16) && ((packet[22] << 8) | packet[23]) == port;
}

// An IPv4 TCP segment with correct checksums.
struct TcpFields {
  std::uint16_t from_port, to_port;
  std::uint32_t sequence, acknowledgement;
  std::uint8_t flags;
  std::uint16_t identification = 0;
  std::uint16_t window = 65535;
  Bytes options = {};
};
Bytes tcp_packet(const char* from, const char* to, const TcpFields& f, const Bytes& payload) {
  const std::size_t tcp_header = 20 + f.options.size();
  Bytes p(20 + tcp_header + payload.size(), 0);
  const auto put16 = [&](std::size_t at, std::uint32_t v) {
    p[at] = static_cast<std::uint8_t>(v >> 8);
    p[at + 1] = static_cast<std::uint8_t>(v);
  };
  p[0] = 0x45;
  put16(2, static_cast<std::uint32_t>(p.size()));
  put16(4, f.identification);
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 6;
  auto src = asio::ip::make_address_v4(from).to_bytes();
  auto dst = asio::ip::make_address_v4(to).to_bytes();
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  put16(10, checksum(p.data(), 20));
  put16(20, f.from_port);
  put16(22, f.to_port);
  put16(24, f.sequence >> 16);
  put16(26, f.sequence & 0xFFFF);
  put16(28, f.acknowledgement >> 16);
  put16(30, f.acknowledgement & 0xFFFF);
  p[32] = static_cast<std::uint8_t>((tcp_header / 4) << 4);
  p[33] = f.flags;
  put16(34, f.window);
  std::copy(f.options.begin(), f.options.end(), p.begin() + 40);
  std::copy(payload.begin(), payload.end(), p.begin() + 20 + static_cast<std::ptrdiff_t>(tcp_header));
  // The checksum over the pseudo-header and the segment.
  Bytes pseudo(p.begin() + 12, p.begin() + 20);
  pseudo.insert(pseudo.end(), {0, 6, static_cast<std::uint8_t>((p.size() - 20) >> 8),
                               static_cast<std::uint8_t>(p.size() - 20)});
  pseudo.insert(pseudo.end(), p.begin() + 20, p.end());
  put16(36, checksum(pseudo.data(), pseudo.size()));
  return p;
}

bool is_tcp_from(const Bytes& packet, const char* from, std::uint16_t port) {
  if (packet.size() < 40 || (packet[0] >> 4) != 4 || packet[9] != 6) return false;
  auto src = asio::ip::make_address_v4(from).to_bytes();
  return std::equal(src.begin(), src.end(), packet.begin() + 12) && ((packet[20] << 8) | packet[21]) == port;
}

std::uint32_t read32(const Bytes& b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

// The packets the kernel has taken in on the interface (one per write to the device).
std::uint64_t received_packets(const test_support::NetworkNamespace& ns, const std::string& interface) {
  auto shown = ns.exec({"cat", "/sys/class/net/" + interface + "/statistics/rx_packets"});
  return shown.ok() ? std::stoull(shown.output) : 0;
}

Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

class Adapter : public test_support::NetnsTest {
 protected:
  bool needs_tun() const override { return true; }

  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // No IPv6 on the adapter: its own router solicitations would mix with the test's packets.
    ASSERT_TRUE(ns().exec({"sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"}).ok());
    ASSERT_TRUE(ns().exec({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"}).ok());
    name_ = "RizoDiruvar-test net " + std::to_string(getpid());
    interface_ = wintun::tun_interface_name(name_);
  }

  TunResult<std::shared_ptr<AdapterManager>> create() const {
    return ns().run([&] { return AdapterManager::create_adapter(name_, VEZ_WINTUN_DRIVER_PATH); });
  }

  void bring_up() const {
    ASSERT_TRUE(ns().ip_ok({"addr", "add", std::string(kLocal) + "/24", "dev", interface_}));
    ASSERT_TRUE(ns().ip_ok({"link", "set", interface_, "up"}));
  }

  bool interface_exists() const { return ns().ip({"link", "show", "dev", interface_}).ok(); }

  // What a test does with a fresh adapter that has a session: it lets go of `device` and then
  // calls `create_again`, which creates an adapter of the same name.
  using StopBody = std::function<Task<void>(asio::io_context& context, std::shared_ptr<AdapterManager>& device,
                                            const std::function<void()>& create_again)>;

  // Five rounds of `body`; each time the adapter created again must be there and start a session.
  void expect_created_again_at_once(const StopBody& body) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(round);
      auto manager = create();
      ASSERT_TRUE(manager.has_value()) << manager.error().display();
      std::shared_ptr<AdapterManager> device = std::move(*manager);
      ASSERT_TRUE(device->start_session().has_value());
      bring_up();
      std::optional<TunResult<std::shared_ptr<AdapterManager>>> again;
      ns().run([&] {
        auto done = run_coroutine([&](asio::io_context& context) -> Task<void> {
          co_await body(context, device, [&] { again.emplace(create()); });
        });
        EXPECT_TRUE(done);
      });
      ASSERT_TRUE(again.has_value());
      ASSERT_TRUE(again->has_value()) << again->error().display();
      EXPECT_TRUE((**again)->start_session().has_value());
      again.reset();
      ASSERT_TRUE(wait_until_gone());
    }
  }

  // Waits (generously) until the kernel interface is gone: the adapter has been closed.
  bool wait_until_gone() const {
    for (int i = 0; i < 300; ++i) {
      if (!interface_exists()) return true;
      usleep(20000);
    }
    return false;
  }

  std::string name_;
  std::string interface_;
};

TEST_F(Adapter, CarriesPacketsBothWaysThroughRealSockets) {
  auto manager = create();
  ASSERT_TRUE(manager.has_value()) << manager.error().display();
  auto device = *manager;
  // The full name is the interface's alias.
  auto shown = ns().ip({"link", "show", "dev", interface_});
  ASSERT_TRUE(shown.ok()) << shown.output;
  EXPECT_NE(shown.output.find("alias " + name_), std::string::npos) << shown.output;

  auto early = run_coroutine([&]() -> Task<void> {
    std::vector<std::uint8_t> buffer(2048);
    auto read = co_await device->read_packet(buffer);
    EXPECT_FALSE(read.has_value());
    if (!read) {
      EXPECT_EQ(read.error().kind(), TunError::ReadError);
    }
    const Bytes packet(40, 0x45);
    auto written = co_await device->write_packet(packet);
    EXPECT_FALSE(written.has_value());
    if (!written) {
      EXPECT_EQ(written.error().kind(), TunError::WriteError);
    }
  });
  ASSERT_TRUE(early);
  EXPECT_TRUE(device->prepare().has_value());
  ASSERT_TRUE(device->start_session().has_value());
  bring_up();

  ns().run([&] {
    auto done = run_coroutine([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      // Out of the computer: a socket's datagram to the peer comes out of the adapter.
      asio::ip::udp::socket app(ex, Endpoint(asio::ip::make_address(kLocal), 0));
      const Bytes hello{'h', 'e', 'l', 'l', 'o'};
      auto [ec, n] = co_await app.async_send_to(asio::buffer(hello), Endpoint(asio::ip::make_address(kPeer), 9999),
                                                asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec) << ec.message();
      (void)n;
      std::vector<std::uint8_t> buffer(65535);
      Bytes packet;
      for (int i = 0; i < 20 && !is_udp_to(packet, kPeer, 9999); ++i) {
        auto read = co_await device->read_packet(buffer);
        EXPECT_TRUE(read.has_value());
        if (!read) co_return;
        packet.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read));
      }
      EXPECT_TRUE(is_udp_to(packet, kPeer, 9999));
      EXPECT_EQ(Bytes(packet.begin() + 28, packet.end()), hello);

      // Into the computer: a packet written to the adapter reaches the socket it is addressed to.
      const Bytes reply{'r', 'e', 'p', 'l', 'y'};
      const auto app_port = app.local_endpoint().port();
      const auto in = udp_packet(kPeer, 4000, kLocal, app_port, reply);
      auto written = co_await device->write_packet(in);
      EXPECT_TRUE(written.has_value());
      std::array<std::uint8_t, 64> got{};
      Endpoint from;
      asio::steady_timer limit(ex, 10s);
      auto outcome = co_await (app.async_receive_from(asio::buffer(got), from, asio::as_tuple(asio::use_awaitable)) ||
                               limit.async_wait(asio::as_tuple(asio::use_awaitable)));
      EXPECT_EQ(outcome.index(), 0u) << "the written packet never reached the socket";
      if (outcome.index() == 0) {
        auto [rec, size] = std::get<0>(outcome);
        EXPECT_FALSE(rec);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(size)), reply);
        EXPECT_EQ(from, Endpoint(asio::ip::make_address(kPeer), 4000));
      }

      // A packet longer than the buffer is lost with ReadError; the next read gets the next one.
      const Bytes big(1400, 0xAB);
      const Bytes small{'s'};
      co_await app.async_send_to(asio::buffer(big), Endpoint(asio::ip::make_address(kPeer), 9999),
                                 asio::as_tuple(asio::use_awaitable));
      co_await app.async_send_to(asio::buffer(small), Endpoint(asio::ip::make_address(kPeer), 9998),
                                 asio::as_tuple(asio::use_awaitable));
      std::vector<std::uint8_t> short_buffer(100);
      auto too_long = co_await device->read_packet(short_buffer);
      EXPECT_FALSE(too_long.has_value());
      auto next = co_await device->read_packet(buffer);
      EXPECT_TRUE(next.has_value());
      if (next) {
        EXPECT_TRUE(is_udp_to(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*next)), kPeer, 9998));
      }

      // More than the largest packet is refused.
      const Bytes oversized(65536, 0x45);
      auto refused = co_await device->write_packet(oversized);
      EXPECT_FALSE(refused.has_value());
    });
    EXPECT_TRUE(done);
  });
}

// A second start_session replaces the first: a read waiting on the old session ends, and later
// reads use the new one.
TEST_F(Adapter, SecondSessionReplacesTheFirst) {
  auto manager = create();
  ASSERT_TRUE(manager.has_value()) << manager.error().display();
  auto device = *manager;
  ASSERT_TRUE(device->start_session().has_value());
  bring_up();
  ns().run([&] {
    auto done = run_coroutine([&](asio::io_context& context) -> Task<void> {
      std::atomic<int> old_read{0};  // 1: still waiting, 2: ended with ReadError
      old_read = 1;
      asio::co_spawn(asio::make_strand(context), [&]() -> Task<void> {
        std::vector<std::uint8_t> buffer(2048);
        auto read = co_await device->read_packet(buffer);
        old_read = read.has_value() ? 3 : 2;
      }, asio::detached);
      co_await pause(50ms);
      EXPECT_EQ(old_read.load(), 1);
      EXPECT_TRUE(device->start_session().has_value());
      for (int i = 0; i < 1000 && old_read.load() == 1; ++i) co_await pause(10ms);
      EXPECT_EQ(old_read.load(), 2);

      asio::ip::udp::socket app(co_await asio::this_coro::executor, Endpoint(asio::ip::make_address(kLocal), 0));
      const Bytes data{'n', 'e', 'w'};
      co_await app.async_send_to(asio::buffer(data), Endpoint(asio::ip::make_address(kPeer), 7000),
                                 asio::as_tuple(asio::use_awaitable));
      std::vector<std::uint8_t> buffer(65535);
      auto read = co_await device->read_packet(buffer);
      EXPECT_TRUE(read.has_value());
      if (read) {
        EXPECT_TRUE(is_udp_to(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read)), kPeer, 7000));
      }
    });
    EXPECT_TRUE(done);
  });
}

// The pipeline stops while the egress loop waits for a packet: its read is cancelled, the
// manager released. Neither may keep the session or the adapter: the interface goes away and an
// adapter of the same name can be created again at once.
TEST_F(Adapter, PendingReadKeepsNothingAliveAfterAStop) {
  for (bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "read cancelled, then the manager released" : "manager released under a waiting read");
    auto manager = create();
    ASSERT_TRUE(manager.has_value()) << manager.error().display();
    std::shared_ptr<AdapterManager> device = std::move(*manager);
    ASSERT_TRUE(device->start_session().has_value());
    bring_up();

    auto done = run_coroutine([&](asio::io_context& context) -> Task<void> {
      std::atomic<bool> read_ended{false};
      // Cancelled: the reader holds a share, as the egress loop does, and lets go once its read is
      // cancelled. Not cancelled: the read runs on while the last share is released.
      std::shared_ptr<TunDevice> share = cancelled ? std::shared_ptr<TunDevice>(device) : nullptr;
      TunDevice* reader = device.get();
      asio::co_spawn(asio::make_strand(context), [&, share, reader]() mutable -> Task<void> {
        std::vector<std::uint8_t> buffer(2048);
        if (cancelled) {
          asio::steady_timer stop(co_await asio::this_coro::executor, 50ms);
          auto outcome = co_await (reader->read_packet(buffer) || stop.async_wait(asio::as_tuple(asio::use_awaitable)));
          EXPECT_EQ(outcome.index(), 1u);
        } else {
          auto read = co_await reader->read_packet(buffer);
          EXPECT_FALSE(read.has_value());
        }
        share.reset();
        read_ended = true;
      }, asio::detached);
      share.reset();
      if (cancelled) {
        while (!read_ended) co_await pause(5ms);
        device.reset();
      } else {
        co_await pause(50ms);
        EXPECT_FALSE(read_ended.load());
        device.reset();  // the last share: the waiting read must end
        for (int i = 0; i < 1000 && !read_ended; ++i) co_await pause(10ms);
        EXPECT_TRUE(read_ended.load());
      }
    });
    ASSERT_TRUE(done);
    EXPECT_TRUE(wait_until_gone()) << "the adapter stayed open";
  }
  // A quick reconnect to the same network creates the adapter again.
  auto again = create();
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_TRUE((*again)->start_session().has_value());
}

// Releasing the last share closes the adapter before the release returns, whatever the session's
// pool calls were doing: the very next create of the same name succeeds, with no wait between.
TEST_F(Adapter, SameNameIsCreatedAgainRightAfterTheLastRelease) {
  enum class Pending { Nothing, WaitingRead, CancelledRead, ReplacedSession };
  for (Pending pending : {Pending::Nothing, Pending::WaitingRead, Pending::CancelledRead, Pending::ReplacedSession}) {
    SCOPED_TRACE(static_cast<int>(pending));
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(round);
      auto manager = create();
      ASSERT_TRUE(manager.has_value()) << manager.error().display();
      std::shared_ptr<AdapterManager> device = std::move(*manager);
      ASSERT_TRUE(device->start_session().has_value());
      std::optional<TunResult<std::shared_ptr<AdapterManager>>> again;
      auto done = run_coroutine([&](asio::io_context& context) -> Task<void> {
        std::atomic<bool> read_ended{false};
        TunDevice* reader = device.get();
        if (pending != Pending::Nothing) {
          asio::co_spawn(asio::make_strand(context), [&, reader]() -> Task<void> {
            std::vector<std::uint8_t> buffer(2048);
            if (pending == Pending::CancelledRead) {
              asio::steady_timer stop(co_await asio::this_coro::executor, 20ms);
              co_await (reader->read_packet(buffer) || stop.async_wait(asio::as_tuple(asio::use_awaitable)));
            } else {
              auto read = co_await reader->read_packet(buffer);
              EXPECT_FALSE(read.has_value());
            }
            read_ended = true;
          }, asio::detached);
          co_await pause(pending == Pending::CancelledRead ? 30ms : 10ms);
          // The replaced session's read is still winding down on the pool.
          if (pending == Pending::ReplacedSession) {
            EXPECT_TRUE(device->start_session().has_value());
          }
        }
        device.reset();
        again.emplace(create());
        for (int i = 0; i < 1000 && pending != Pending::Nothing && !read_ended; ++i) co_await pause(10ms);
        EXPECT_TRUE(pending == Pending::Nothing || read_ended.load());
      });
      ASSERT_TRUE(done);
      ASSERT_TRUE(again.has_value());
      ASSERT_TRUE(again->has_value()) << again->error().display();
      EXPECT_TRUE((**again)->start_session().has_value());
    }
  }
}

// The egress loop's batch reader: packets that wait in the ring come out a full batch at a time
// and in order; an empty ring is waited for on the loop's executor, a cancelled token ends that
// wait, and a second session ends it with ReadError, after which the reader goes on with the new
// session.
TEST_F(Adapter, BatchReaderFillsAndDrainsInOrderAndEndsItsWaitOnCancelOrANewSession) {
  auto manager = create();
  ASSERT_TRUE(manager.has_value()) << manager.error().display();
  std::shared_ptr<AdapterManager> device = std::move(*manager);
  ASSERT_TRUE(device->start_session().has_value());
  bring_up();
  ns().run([&] {
    auto done = run_coroutine([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::udp::socket app(ex, Endpoint(asio::ip::make_address(kLocal), 0));
      constexpr int kPackets = 150;  // more than two batches
      for (int i = 0; i < kPackets; ++i) {
        const Bytes payload{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xFF)};
        co_await app.async_send_to(asio::buffer(payload), Endpoint(asio::ip::make_address(kPeer), 9000),
                                   asio::as_tuple(asio::use_awaitable));
      }
      CancellationToken token;
      auto reader = open_packet_reader(device, token);
      PacketBatch batch(64, max_packet_size);
      std::vector<int> numbers;
      std::size_t largest = 0;
      while (numbers.size() < static_cast<std::size_t>(kPackets)) {
        auto read = co_await reader->read(batch);
        EXPECT_TRUE(read.has_value());
        if (!read) co_return;
        largest = std::max(largest, batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
          const Bytes packet(batch.bytes(i).begin(), batch.bytes(i).end());
          if (is_udp_to(packet, kPeer, 9000) && packet.size() == 30) numbers.push_back((packet[28] << 8) | packet[29]);
        }
      }
      EXPECT_EQ(largest, 64u) << "a full ring fills a whole batch";
      for (int i = 0; i < kPackets; ++i) EXPECT_EQ(numbers[static_cast<std::size_t>(i)], i);

      // An empty ring: the wait ends when the token is cancelled, with an empty batch.
      CancellationToken waiting;
      auto cancelled_reader = open_packet_reader(device, waiting);
      asio::steady_timer later(ex, 50ms);
      later.async_wait([waiting](const boost::system::error_code&) { waiting.cancel(); });
      auto cancelled = co_await cancelled_reader->read(batch);
      EXPECT_TRUE(cancelled.has_value());
      EXPECT_TRUE(batch.empty());

      // A second session ends the wait with ReadError; the next read takes the new session's packet.
      asio::steady_timer replace(ex, 50ms);
      replace.async_wait([&](const boost::system::error_code&) { EXPECT_TRUE(device->start_session().has_value()); });
      auto ended = co_await reader->read(batch);
      EXPECT_FALSE(ended.has_value());
      const Bytes data{'n', 'e', 'w'};
      co_await app.async_send_to(asio::buffer(data), Endpoint(asio::ip::make_address(kPeer), 7000),
                                 asio::as_tuple(asio::use_awaitable));
      bool found = false;
      for (int i = 0; i < 20 && !found; ++i) {
        auto read = co_await reader->read(batch);
        EXPECT_TRUE(read.has_value());
        if (!read) co_return;
        for (std::size_t k = 0; k < batch.size(); ++k) {
          found = found || is_udp_to(Bytes(batch.bytes(k).begin(), batch.bytes(k).end()), kPeer, 7000);
        }
      }
      EXPECT_TRUE(found);
    });
    EXPECT_TRUE(done);
  });
}

// A device with several queues gives each new flow the next queue: as many flows as queues
// (from one socket each, their datagrams interleaved) land on as many queues, and each flow's
// datagrams all come out of its one queue, in order.
TEST_F(Adapter, EachNewFlowTakesTheNextQueueAndKeepsIt) {
  auto manager = create();
  ASSERT_TRUE(manager.has_value()) << manager.error().display();
  std::shared_ptr<AdapterManager> device = std::move(*manager);
  constexpr std::size_t kQueues = 4;
  ASSERT_TRUE(device->start_session(kQueues).has_value());
  if (device->session_count() < kQueues) GTEST_SKIP() << "the kernel gave the device fewer queues";
  bring_up();
  ns().run([&] {
    auto done = run_coroutine([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      constexpr int kEach = 20;
      std::vector<std::unique_ptr<asio::ip::udp::socket>> flows;
      for (std::size_t f = 0; f < kQueues; ++f) {
        flows.push_back(std::make_unique<asio::ip::udp::socket>(ex, Endpoint(asio::ip::make_address(kLocal), 0)));
      }
      for (int i = 0; i < kEach; ++i) {
        for (std::size_t f = 0; f < kQueues; ++f) {
          const Bytes payload{static_cast<std::uint8_t>(f), static_cast<std::uint8_t>(i)};
          co_await flows[f]->async_send_to(asio::buffer(payload), Endpoint(asio::ip::make_address(kPeer), 9100),
                                           asio::as_tuple(asio::use_awaitable));
        }
      }
      // What each queue holds: read until a moment after the last packet.
      std::vector<std::set<std::size_t>> queues_of_flow(kQueues);
      std::vector<std::vector<int>> numbers_of_flow(kQueues);
      PacketBatch batch(64, max_packet_size);
      for (std::size_t q = 0; q < kQueues; ++q) {
        CancellationToken token;
        auto readers = device->batch_readers(token);
        EXPECT_EQ(readers.size(), kQueues);
        if (readers.size() != kQueues) co_return;
        asio::steady_timer stop(ex, 300ms);
        stop.async_wait([token](const boost::system::error_code&) { token.cancel(); });
        for (;;) {
          auto read = co_await readers[q]->read(batch);
          EXPECT_TRUE(read.has_value());
          if (!read || batch.empty()) break;
          for (std::size_t i = 0; i < batch.size(); ++i) {
            const Bytes packet(batch.bytes(i).begin(), batch.bytes(i).end());
            if (!is_udp_to(packet, kPeer, 9100) || packet.size() != 30 || packet[28] >= kQueues) continue;
            queues_of_flow[packet[28]].insert(q);
            numbers_of_flow[packet[28]].push_back(packet[29]);
          }
        }
      }
      std::set<std::size_t> used;
      for (std::size_t f = 0; f < kQueues; ++f) {
        EXPECT_EQ(queues_of_flow[f].size(), 1u) << "flow " << f << " was spread over queues";
        used.insert(queues_of_flow[f].begin(), queues_of_flow[f].end());
        EXPECT_EQ(numbers_of_flow[f].size(), static_cast<std::size_t>(kEach)) << "flow " << f;
        for (std::size_t i = 0; i < numbers_of_flow[f].size(); ++i) EXPECT_EQ(numbers_of_flow[f][i], static_cast<int>(i));
      }
      EXPECT_EQ(used.size(), kQueues) << "flows share a queue while others stay idle";
    });
    EXPECT_TRUE(done);
  });
}

// A stop while packets stream in and a batch is being read: the reader ends on the token, the
// manager is released, and an adapter of the same name is created again at once.
TEST_F(Adapter, StopWhileABatchIsInFlightLetsTheAdapterBeCreatedAgainAtOnce) {
  expect_created_again_at_once([&](asio::io_context& context, std::shared_ptr<AdapterManager>& device,
                                   const std::function<void()>& create_again) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<bool> sending{true};
    std::atomic<bool> sender_done{false};
    // Traffic into the adapter until the adapter has been created again.
    asio::co_spawn(asio::make_strand(context), [&]() -> Task<void> {
      asio::ip::udp::socket app(co_await asio::this_coro::executor, Endpoint(asio::ip::make_address(kLocal), 0));
      const Bytes payload(1000, 0x42);
      while (sending) {
        for (int i = 0; i < 50; ++i) {
          co_await app.async_send_to(asio::buffer(payload), Endpoint(asio::ip::make_address(kPeer), 9000),
                                     asio::as_tuple(asio::use_awaitable));
        }
        co_await pause(1ms);
      }
      sender_done = true;
    }, asio::detached);
    CancellationToken token;
    {
      auto reader = open_packet_reader(device, token);
      PacketBatch batch(64, max_packet_size);
      asio::steady_timer stop(ex, 30ms);
      stop.async_wait([token](const boost::system::error_code&) { token.cancel(); });
      std::size_t packets = 0;
      while (!token.is_cancelled()) {
        auto read = co_await reader->read(batch);
        EXPECT_TRUE(read.has_value());
        if (!read) break;
        packets += batch.size();
      }
      EXPECT_GT(packets, 0u);
    }
    device.reset();
    create_again();
    sending = false;
    while (!sender_done) co_await pause(1ms);
  });
}

// Bursts of one TCP stream's segments, sent back to back, reach the kernel's socket whole and in
// order and are acknowledged; in at least one burst the device took fewer packets than were sent
// (runs of segments went in as one: how many queue up for the writer depends on timing, so there
// are a few tries).
TEST_F(Adapter, BurstsOfOneTcpStreamReachTheSocketWholeAndInOrder) {
  auto manager = create();
  ASSERT_TRUE(manager.has_value()) << manager.error().display();
  auto device = *manager;
  ASSERT_TRUE(device->start_session().has_value());
  bring_up();
  constexpr std::uint16_t kPort = 5555, kPeerPort = 40000;
  constexpr std::size_t kSegment = 1000, kSegments = 48, kMostBursts = 8;

  ns().run([&] {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(asio::ip::make_address_v4(kLocal).to_uint());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

    auto done = run_coroutine([&]() -> Task<void> {
      std::vector<std::uint8_t> buffer(65535);
      // The next packet from the socket's side that satisfies `wanted`, if one comes.
      const auto next_from_socket = [&](auto wanted) -> Task<std::optional<Bytes>> {
        for (int i = 0; i < 300; ++i) {
          auto read = co_await device->read_packet(buffer);
          if (!read) {
            co_await pause(10ms);
            continue;
          }
          Bytes packet(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read));
          if (is_tcp_from(packet, kLocal, kPort) && wanted(packet)) co_return packet;
        }
        co_return std::nullopt;
      };
      // The handshake, played by the peer behind the adapter.
      const std::uint32_t isn = 7000;
      const Bytes mss = {2, 4, 0x05, 0xB4};
      co_await device->write_packet(tcp_packet(kPeer, kLocal, {kPeerPort, kPort, isn, 0, 0x02, 1, 65535, mss}, {}));
      const auto reply = co_await next_from_socket([](const Bytes& p) { return p[33] == 0x12; });
      EXPECT_TRUE(reply.has_value()) << "no SYN-ACK";
      if (!reply) co_return;
      const std::uint32_t server = read32(*reply, 24) + 1;
      std::uint16_t id = 2;
      std::uint32_t sequence = isn + 1;
      co_await device->write_packet(tcp_packet(kPeer, kLocal, {kPeerPort, kPort, sequence, server, 0x10, id++}, {}));
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      EXPECT_GE(connection, 0);
      if (connection < 0) co_return;
      timeval limit{5, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

      bool joined = false;
      for (std::size_t burst = 0; burst < kMostBursts && !joined; ++burst) {
        // Full segments, PSH on the last, each with the next identification; built first, so that
        // they are sent as fast as the adapter takes them.
        Bytes sent(kSegment * kSegments);
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 8) ^ burst);
        std::vector<Bytes> segments;
        for (std::size_t k = 0; k < kSegments; ++k) {
          const Bytes payload(sent.begin() + static_cast<std::ptrdiff_t>(k * kSegment),
                              sent.begin() + static_cast<std::ptrdiff_t>((k + 1) * kSegment));
          const std::uint8_t flags = k + 1 == kSegments ? 0x18 : 0x10;
          segments.push_back(tcp_packet(kPeer, kLocal, {kPeerPort, kPort, sequence, server, flags, id++}, payload));
          sequence += static_cast<std::uint32_t>(kSegment);
        }
        const std::uint64_t before = received_packets(ns(), interface_);
        for (const Bytes& segment : segments) {
          auto written = co_await device->write_packet(segment);
          EXPECT_TRUE(written.has_value());
        }
        const auto acknowledged = co_await next_from_socket([&](const Bytes& p) { return read32(p, 28) == sequence; });
        EXPECT_TRUE(acknowledged.has_value()) << "the kernel never acknowledged burst " << burst;
        joined = received_packets(ns(), interface_) - before < kSegments;

        Bytes got;
        std::vector<std::uint8_t> chunk(65536);
        while (got.size() < sent.size()) {
          const ssize_t n = ::recv(connection, chunk.data(), chunk.size(), 0);
          if (n <= 0) break;
          got.insert(got.end(), chunk.begin(), chunk.begin() + n);
        }
        EXPECT_EQ(got.size(), sent.size()) << "burst " << burst;
        EXPECT_TRUE(got == sent) << "burst " << burst << " arrived changed or out of order";
        if (HasFailure()) break;
      }
      EXPECT_TRUE(joined) << "no run of segments went in as one";
      ::close(connection);
    });
    EXPECT_TRUE(done);
    ::close(listener);
  });
}

// Bursts of one UDP flow's datagrams, sent back to back, reach the kernel's socket whole and in
// order; in at least one burst the device took fewer packets than were sent (runs of datagrams
// went in as one: how many queue up for the writer depends on timing, so there are a few tries).
TEST_F(Adapter, BurstsOfOneUdpFlowReachTheSocketWholeAndInOrder) {
  auto manager = create();
  ASSERT_TRUE(manager.has_value()) << manager.error().display();
  auto device = *manager;
  ASSERT_TRUE(device->start_session().has_value());
  bring_up();
  constexpr std::uint16_t kPort = 5556, kPeerPort = 40001;
  constexpr std::size_t kSize = 1000, kDatagrams = 48, kMostBursts = 8;

  ns().run([&] {
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(asio::ip::make_address_v4(kLocal).to_uint());
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int buffer_size = 4 << 20;
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
    timeval limit{5, 0};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    auto done = run_coroutine([&]() -> Task<void> {
      bool joined = false;
      std::uint16_t id = 100;
      for (std::size_t burst = 0; burst < kMostBursts && !joined; ++burst) {
        // Full datagrams and a shorter last one, each numbered in its first bytes; built first, so
        // that they are sent as fast as the adapter takes them.
        std::vector<Bytes> payloads, datagrams;
        for (std::size_t k = 0; k < kDatagrams; ++k) {
          Bytes payload(k + 1 == kDatagrams ? kSize / 3 : kSize);
          for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + k + burst);
          payload[0] = static_cast<std::uint8_t>(k);
          datagrams.push_back(checked_udp_packet(kPeer, kPeerPort, kLocal, kPort, payload, id++));
          payloads.push_back(std::move(payload));
        }
        const std::uint64_t before = received_packets(ns(), interface_);
        for (const Bytes& datagram : datagrams) {
          auto written = co_await device->write_packet(datagram);
          EXPECT_TRUE(written.has_value());
        }
        for (std::size_t k = 0; k < kDatagrams; ++k) {
          Bytes got(65536);
          const ssize_t n = ::recv(receiver, got.data(), got.size(), 0);
          EXPECT_GT(n, 0) << "burst " << burst << ": datagram " << k << " never arrived";
          if (n <= 0) break;
          got.resize(static_cast<std::size_t>(n));
          EXPECT_TRUE(got == payloads[k]) << "burst " << burst << ": datagram " << k << " arrived changed or out of order";
        }
        joined = received_packets(ns(), interface_) - before < kDatagrams;
        if (HasFailure()) break;
      }
      EXPECT_TRUE(joined) << "no run of datagrams went in as one";
    });
    EXPECT_TRUE(done);
    ::close(receiver);
  });
}

// A program that sends with UDP segmentation (one send, several datagrams): the adapter hands out
// each datagram on its own, complete (its length, the next identification, both checksums), and
// together they carry what was sent, in order.
TEST_F(Adapter, DatagramsSentWithUdpSegmentationComeOutOneByOne) {
  auto manager = create();
  ASSERT_TRUE(manager.has_value()) << manager.error().display();
  auto device = *manager;
  ASSERT_TRUE(device->start_session().has_value());
  bring_up();
  constexpr std::uint16_t kPeerPort = 7001;
  constexpr int kSegment = 1000;

  ns().run([&] {
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender, 0);
    const int segment = kSegment;
    ASSERT_EQ(::setsockopt(sender, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPeerPort);
    to.sin_addr.s_addr = htonl(asio::ip::make_address_v4(kPeer).to_uint());
    Bytes sent(3 * kSegment + 456);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8));
    ASSERT_EQ(::sendto(sender, sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sent.size()));

    auto done = run_coroutine([&]() -> Task<void> {
      std::vector<std::uint8_t> buffer(65535);
      Bytes carried;
      std::optional<std::uint16_t> identification;
      for (int i = 0; i < 40 && carried.size() < sent.size(); ++i) {
        auto read = co_await device->read_packet(buffer);
        EXPECT_TRUE(read.has_value());
        if (!read) co_return;
        const Bytes packet(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read));
        if (!is_udp_to(packet, kPeer, kPeerPort)) continue;
        SCOPED_TRACE(carried.size() / kSegment);
        EXPECT_LE(packet.size(), 28u + kSegment);
        EXPECT_EQ((packet[2] << 8 | packet[3]), static_cast<int>(packet.size()));
        EXPECT_EQ((packet[24] << 8 | packet[25]), static_cast<int>(packet.size() - 20));
        const std::uint16_t id = static_cast<std::uint16_t>(packet[4] << 8 | packet[5]);
        if (identification) EXPECT_EQ(id, static_cast<std::uint16_t>(*identification + 1));
        identification = id;
        EXPECT_EQ(checksum(packet.data(), 20), 0) << "IPv4 header checksum";
        EXPECT_NE((packet[26] << 8 | packet[27]), 0) << "a UDP checksum is there";
        Bytes pseudo(packet.begin() + 12, packet.begin() + 20);
        pseudo.insert(pseudo.end(), {0, 17, packet[24], packet[25]});
        pseudo.insert(pseudo.end(), packet.begin() + 20, packet.end());
        EXPECT_EQ(checksum(pseudo.data(), pseudo.size()), 0) << "UDP checksum";
        carried.insert(carried.end(), packet.begin() + 28, packet.end());
      }
      EXPECT_TRUE(carried == sent) << "the datagrams do not carry what was sent (" << carried.size() << " of "
                                   << sent.size() << " bytes)";
    });
    EXPECT_TRUE(done);
    ::close(sender);
  });
}

// Ending the session while the send ring still holds packets: they are written or dropped with
// the session, nothing waits on, and the adapter is created again at once.
TEST_F(Adapter, StopWithSendsQueuedLetsTheAdapterBeCreatedAgainAtOnce) {
  expect_created_again_at_once([&](asio::io_context&, std::shared_ptr<AdapterManager>& device,
                                   const std::function<void()>& create_again) -> Task<void> {
    // A stream's segments queue for the writer (nothing takes them in: no socket listens).
    for (std::uint32_t k = 0; k < 3000; ++k) {
      const Bytes payload(1200, static_cast<std::uint8_t>(k));
      co_await device->write_packet(
          tcp_packet(kPeer, kLocal, {40000, 6000, 1 + k * 1200, 1, 0x10, static_cast<std::uint16_t>(k)}, payload));
    }
    device.reset();
    create_again();
  });
}

TEST_F(Adapter, SameNameTwiceIsRefusedWithTheDriversText) {
  auto first = create();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto second = create();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), TunError::CreationError);
  EXPECT_EQ(second.error().display(), "Failed to create adapter: Device or resource busy");
}

// The driver's exports, found as the adapter manager finds them.
struct DriverExports {
  std::shared_ptr<platform::DriverLibrary> library;
  WINTUN_CREATE_ADAPTER_FUNC create_adapter = nullptr;
  WINTUN_CLOSE_ADAPTER_FUNC close_adapter = nullptr;
  WINTUN_START_SESSION_FUNC start_session = nullptr;
  WINTUN_END_SESSION_FUNC end_session = nullptr;
  WINTUN_GET_READ_WAIT_EVENT_FUNC read_wait_event = nullptr;
  WINTUN_RECEIVE_PACKET_FUNC receive = nullptr;
  WINTUN_ALLOCATE_SEND_PACKET_FUNC allocate = nullptr;
  WINTUN_SEND_PACKET_FUNC send = nullptr;

  static DriverExports load() {
    DriverExports d;
    auto library = platform::DriverLibrary::open(VEZ_WINTUN_DRIVER_PATH);
    EXPECT_TRUE(library.has_value()) << library.error().diagnostic();
    if (!library) return d;
    d.library = *library;
    const auto find = [&](auto& into, const char* name) {
      into = reinterpret_cast<std::remove_reference_t<decltype(into)>>(d.library->symbol(name).value_or(nullptr));
      EXPECT_NE(into, nullptr) << name;
    };
    find(d.create_adapter, "WintunCreateAdapter");
    find(d.close_adapter, "WintunCloseAdapter");
    find(d.start_session, "WintunStartSession");
    find(d.end_session, "WintunEndSession");
    find(d.read_wait_event, "WintunGetReadWaitEvent");
    find(d.receive, "WintunReceivePacket");
    find(d.allocate, "WintunAllocateSendPacket");
    find(d.send, "WintunSendPacket");
    return d;
  }

  WINTUN_ADAPTER_HANDLE create(const std::string& name) const {
    const auto wide = wide_text::from_utf8(name);
    const auto type = wide_text::from_utf8("VIZARA-VEZ");
    return create_adapter(reinterpret_cast<const WINTUN_CHAR*>(wide.c_str()),
                          reinterpret_cast<const WINTUN_CHAR*>(type.c_str()), nullptr);
  }
};

// The driver itself: ending a session wakes a thread that waits on its read-wait event.
TEST_F(Adapter, DriverEndSessionWakesAWaitingReader) {
  const auto d = DriverExports::load();
  ASSERT_FALSE(HasFailure());

  ns().run([&] {
    auto adapter = d.create(name_);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(d.start_session(adapter, 0x1000), nullptr);  // below the smallest ring
    EXPECT_EQ(d.start_session(adapter, 0x30000), nullptr);  // not a power of two
    auto session = d.start_session(adapter, 0x20000);
    ASSERT_NE(session, nullptr);
    std::uint32_t size = 0;
    EXPECT_EQ(d.receive(session, &size), nullptr);  // nothing yet: the ring is empty
    EXPECT_EQ(errno, EAGAIN);
    const int event = static_cast<int>(reinterpret_cast<std::intptr_t>(d.read_wait_event(session)));
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
      pollfd p{event, POLLIN, 0};
      woke = poll(&p, 1, 30000) == 1;
    });
    usleep(50000);
    EXPECT_FALSE(woke.load());
    d.end_session(session);
    waiter.join();
    EXPECT_TRUE(woke.load());
    d.close_adapter(adapter);
  });
  EXPECT_TRUE(wait_until_gone());
}

// The driver's send ring: packets allocated and not yet written fill it (the next allocation is
// refused with ENOBUFS), sending them drains it in order, and then it takes packets again.
TEST_F(Adapter, DriverSendRingFillsUpAndDrainsInOrder) {
  const auto d = DriverExports::load();
  ASSERT_FALSE(HasFailure());

  ns().run([&] {
    auto adapter = d.create(name_);
    ASSERT_NE(adapter, nullptr);
    auto session = d.start_session(adapter, 0x20000);  // the smallest ring: 128 KiB
    ASSERT_NE(session, nullptr);
    bring_up();
    const int app = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(app, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(7777);
    address.sin_addr.s_addr = htonl(asio::ip::make_address_v4(kLocal).to_uint());
    ASSERT_EQ(::bind(app, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int buffer_size = 1 << 22;
    ::setsockopt(app, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);

    const auto fill = [&](std::vector<std::uint8_t*>& into, std::uint32_t first) {
      for (std::uint32_t n = first;; ++n) {
        const auto packet = udp_packet(kPeer, 4000, kLocal, 7777, Bytes(996, static_cast<std::uint8_t>(n)));
        std::uint8_t* room = d.allocate(session, static_cast<std::uint32_t>(packet.size()));
        if (room == nullptr) {
          EXPECT_EQ(errno, ENOBUFS);
          return;
        }
        std::copy(packet.begin(), packet.end(), room);
        into.push_back(room);
      }
    };
    std::vector<std::uint8_t*> rooms;
    fill(rooms, 0);
    EXPECT_EQ(rooms.size(), 0x20000u / 1024) << "the ring holds what fits in its capacity";
    for (std::uint8_t* room : rooms) d.send(session, room);

    // Everything sent arrives, in order; the ring then has room again.
    timeval limit{5, 0};
    ::setsockopt(app, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<std::uint8_t> got(2048);
    for (std::size_t n = 0; n < rooms.size(); ++n) {
      const ssize_t size = ::recv(app, got.data(), got.size(), 0);
      ASSERT_EQ(size, 996) << "datagram " << n;
      EXPECT_EQ(got[0], static_cast<std::uint8_t>(n)) << "datagram " << n << " out of order";
    }
    // The writer gives the room back just after its writes: a fill may come a moment too early.
    std::vector<std::uint8_t*> again;
    for (int attempt = 0; attempt < 200; ++attempt) {
      again.clear();
      fill(again, 0);
      if (again.size() == rooms.size()) break;
      for (std::uint8_t* room : again) d.send(session, room);
      for (std::size_t n = 0; n < again.size(); ++n) (void)::recv(app, got.data(), got.size(), 0);
      usleep(10000);
    }
    EXPECT_EQ(again.size(), rooms.size()) << "the ring's room did not come back";
    for (std::uint8_t* room : again) d.send(session, room);
    ::close(app);
    d.end_session(session);
    d.close_adapter(adapter);
  });
  EXPECT_TRUE(wait_until_gone());
}

}  // namespace
}  // namespace vez
