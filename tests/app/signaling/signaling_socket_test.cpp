// The signaling WebSocket against the test network server: messages both ways, every way the
// socket can end, refused and failed openings, and the token's way into the request line.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "raw_tcp_listener.hpp"
#include "signaling_server.hpp"
#include "vez/signaling/server_http_client.hpp"
#include "vez/signaling/message_size_limit.hpp"
#include "vez/signaling/signaling_socket.hpp"
#include "vez/signaling/websocket_url.hpp"
#include "vez/test_support/run_coroutine.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
using fixtures::ServerCertificate;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kKey = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";

std::string base64_of(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned chunk = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

class SignalingSocketTest : public testing::SignalingServerTest {
 protected:
  void SetUp() override {
    SignalingServerTest::SetUp();
    if (HasFatalFailure()) return;
    // Only what a test pushes arrives: no acknowledgements in between.
    server().control("settings", {{"connected_ack", false}, {"heartbeat_ack", false}});
  }

  // Joins the test network and gives the access token of the answer.
  std::string join_for_token() {
    const json request = {{"deviceName", "laptop"},
                          {"networkName", "testnet"},
                          {"passwordHash", "testpass"},
                          {"privateEndpoint", "192.168.1.20:51820"},
                          {"publicEndpoint", "203.0.113.7:51820"},
                          {"publicKey", kKey}};
    const ServerHttpClient client;
    auto joined = test_support::run_coroutine(
        [&]() { return client.post_json(server().base_url() + "/networks/join", request.dump()); });
    if (!joined || !*joined || !(*joined)->is_success()) {
      ADD_FAILURE() << "the join failed";
      return {};
    }
    return json::parse((*joined)->body)["accessToken"].get<std::string>();
  }

  std::string ws_base() const { return ws_base_url(server().base_url()); }

  // The one test coroutine; it may use `socket` only inside (the socket belongs to the context
  // that runs it).
  template <typename Body>
  void run(Body body) {
    ASSERT_TRUE(test_support::run_coroutine(std::move(body)));
  }
};

// Waits (without blocking the thread) until `future` is ready.
template <typename T>
asio::awaitable<T> await_future(std::future<T> future) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (future.wait_for(0s) != std::future_status::ready) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return future.get();
}

TEST_F(SignalingSocketTest, TextMessagesBothWays) {
  const std::string token = join_for_token();
  const std::string heartbeat = R"({"privateEndpoint":"192.168.1.20:51820","publicEndpoint":"","type":"heartbeat"})";
  const std::string event =
      "{\"type\":\"peer_joined\",\"peer\":{\"deviceName\":\"K\xc3\xbc"
      "che\"}}";
  run([&]() -> asio::awaitable<void> {
    auto socket = co_await SignalingSocket::connect(ws_base(), token);
    if (!socket) {
      ADD_FAILURE() << socket.error().display();
      co_return;
    }
    auto written = co_await socket->write_text(heartbeat);
    EXPECT_TRUE(written) << written.error().display();
    EXPECT_TRUE(
        server().wait_for_entry([&](const json& e) { return e["kind"] == "ws_message" && e["data"] == heartbeat; }));

    server().push_text(event);
    auto text = co_await socket->read_text();
    EXPECT_EQ(text.value_or("<none>"), event);
  });
}

// A message as large as the full peer list of a big network arrives whole (the bound is far
// above it).
TEST_F(SignalingSocketTest, AMessageOfManyMebibytesArrivesWhole) {
  const std::string token = join_for_token();
  std::string big = R"({"type":"peers_sync","peers":[)";
  for (int i = 0; i < 20000; ++i) {
    if (i != 0) big += ',';
    big += fmt::format(R"({{"publicKey":"{:043d}=","vpnIp":"10.{}.{}.{}","publicEndpoint":"198.51.100.{}:{}",)"
                       R"("privateEndpoint":"192.168.{}.{}:51820","deviceName":"device number {} of the office on the second floor"}})",
                       i, 64 + i / 65536, (i / 256) % 256, i % 256, i % 256, 1024 + i, i / 256 % 256, i % 256, i);
  }
  big += "]}";
  ASSERT_GT(big.size(), 4u * 1024 * 1024);
  run([&]() -> asio::awaitable<void> {
    auto socket = co_await SignalingSocket::connect(ws_base(), token);
    if (!socket) {
      ADD_FAILURE() << socket.error().display();
      co_return;
    }
    // Pushed from another thread: the server's send waits until this side reads.
    auto pushed = std::async(std::launch::async, [&] { return server().push_text(big); });
    auto text = co_await socket->read_text();
    EXPECT_TRUE(text && *text == big) << (text ? std::to_string(text->size()) : text.error().display());
    EXPECT_EQ(pushed.get(), 1);
  });
}

TEST_F(SignalingSocketTest, BinaryIsSkippedAndPingAnswered) {
  const std::string token = join_for_token();
  run([&]() -> asio::awaitable<void> {
    auto socket = co_await SignalingSocket::connect(ws_base(), token);
    if (!socket) {
      ADD_FAILURE() << socket.error().display();
      co_return;
    }
    server().push_binary(std::string("\x01\x02", 2));
    server().ws_ping("probe");
    server().push_text("after");
    auto text = co_await socket->read_text();
    EXPECT_EQ(text.value_or("<none>"), "after");
    EXPECT_TRUE(server().wait_for_entry([&](const json& e) {
      return e["kind"] == "ws_message" && e["type"] == "pong" && e["data_base64"] == base64_of("probe");
    }));
  });
}

struct EndRow {
  std::string_view name;
  std::string_view action;
  SignalingSocketError::Kind kind;
  std::optional<std::string_view> display;
  std::string_view raw = {};  // the bytes a "malformed" action writes, when not its default frame
};

// The head of a text frame that announces one byte more than the bound (FIN, opcode 1, 64-bit
// length): the read ends as soon as the head is in, before any of the payload.
constexpr std::array<char, 10> kOverTheBoundHead = [] {
  std::array<char, 10> head{'\x81', '\x7f'};
  const std::uint64_t length = kServerMessageMax + 1;
  for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<char>((length >> (8 * (7 - i))) & 0xff);
  return head;
}();

constexpr std::array kEnds = {
    EndRow{"CloseMessageWithCodeAndReason", "close", SignalingSocketError::Closed,
           "the connection was closed by a Close message (code 4001, reason \"bye\")"},
    EndRow{"ConnectionEndsWithoutClose", "end", SignalingSocketError::EndOfStream,
           "the connection ended without a Close message"},
    EndRow{"FrameWithReservedOpcode", "malformed", SignalingSocketError::Protocol, std::nullopt},
    EndRow{"MessageOverTheBound", "malformed", SignalingSocketError::TooLarge,
           "the server's message is larger than the limit of 32 MiB",
           std::string_view(kOverTheBoundHead.data(), kOverTheBoundHead.size())},
};

class SocketEndTest : public SignalingSocketTest, public ::testing::WithParamInterface<EndRow> {};

TEST_P(SocketEndTest, ReadTellsHowTheSocketEnded) {
  const auto& row = GetParam();
  const std::string token = join_for_token();
  run([&]() -> asio::awaitable<void> {
    auto socket = co_await SignalingSocket::connect(ws_base(), token);
    if (!socket) {
      ADD_FAILURE() << socket.error().display();
      co_return;
    }
    json spec = {{"action", row.action}};
    if (row.action == "close") spec.update({{"code", 4001}, {"reason", "bye"}});
    if (!row.raw.empty()) spec["raw_base64"] = base64_of(row.raw);
    server().control("ws", spec);
    auto text = co_await socket->read_text();
    if (text) {
      ADD_FAILURE() << "a message came: " << *text;
      co_return;
    }
    EXPECT_EQ(text.error().kind(), row.kind) << text.error().display();
    if (row.display) EXPECT_EQ(text.error().display(), *row.display);
    // Nothing more comes, and a write afterwards fails instead of hanging.
    auto written = co_await socket->write_text("late");
    EXPECT_FALSE(written);
  });
}

INSTANTIATE_TEST_SUITE_P(Ends, SocketEndTest, ::testing::ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignalingSocketTest, CloseEndsTheWaitingRead) {
  const std::string token = join_for_token();
  run([&]() -> asio::awaitable<void> {
    auto socket = co_await SignalingSocket::connect(ws_base(), token);
    if (!socket) {
      ADD_FAILURE() << socket.error().display();
      co_return;
    }
    auto [read, closed] = co_await (socket->read_text() && socket->close());
    EXPECT_TRUE(closed) << closed.error().display();
    EXPECT_FALSE(read);
    if (!read) EXPECT_EQ(read.error().kind(), SignalingSocketError::Closed) << read.error().display();
    EXPECT_TRUE(server().wait_for_entry([](const json& e) { return e["kind"] == "ws_closed" && e["by"] == "client"; }));
  });
}

TEST_F(SignalingSocketTest, DroppingTheSocketEndsTheWaitingRead) {
  const std::string token = join_for_token();
  run([&]() -> asio::awaitable<void> {
    auto socket = co_await SignalingSocket::connect(ws_base(), token);
    if (!socket) {
      ADD_FAILURE() << socket.error().display();
      co_return;
    }
    std::optional<SignalingSocket> held(std::move(*socket));
    auto drop = [&]() -> asio::awaitable<void> {
      // The read (the left operand) has started before this runs; the pause only makes it
      // certain that it waits on the connection by now.
      asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
      co_await pause.async_wait(asio::use_awaitable);
      held.reset();
    };
    auto read = co_await (held->read_text() && drop());
    EXPECT_FALSE(read);
    if (!read) EXPECT_EQ(read.error().kind(), SignalingSocketError::Transport);
  });
}

TEST_F(SignalingSocketTest, WritesFromManyThreadsArriveWhole) {
  const std::string token = join_for_token();
  constexpr int kWriters = 24;
  std::vector<std::string> sent;
  for (int i = 0; i < kWriters; ++i)
    sent.push_back(fmt::format("{{\"n\":{},\"pad\":\"{}\"}}", i, std::string(4000, 'a' + i % 26)));

  ASSERT_TRUE(test_support::run_coroutine([&](asio::io_context& context) -> asio::awaitable<void> {
    auto socket = co_await SignalingSocket::connect(ws_base(), token);
    if (!socket) {
      ADD_FAILURE() << socket.error().display();
      co_return;
    }
    // A read waits all the while, as in a session.
    auto reading = asio::co_spawn(asio::make_strand(context), socket->read_text(), asio::use_future);
    std::vector<std::future<std::expected<void, SignalingSocketError>>> writes;
    for (const auto& text : sent) {
      writes.push_back(asio::co_spawn(asio::make_strand(context), socket->write_text(text), asio::use_future));
    }
    for (auto& write : writes) {
      auto written = co_await await_future(std::move(write));
      EXPECT_TRUE(written) << written.error().display();
    }
    server().push_text("done");
    auto text = co_await await_future(std::move(reading));
    EXPECT_EQ(text.value_or("<none>"), "done");
  }));

  auto received = server().ws_messages();
  for (int tries = 0; received.size() < sent.size() && tries < 200; ++tries) {
    std::this_thread::sleep_for(50ms);
    received = server().ws_messages();
  }
  std::ranges::sort(received);
  std::ranges::sort(sent);
  EXPECT_EQ(received, sent);
}

struct RefusalRow {
  std::string_view name;
  bool scripted;  // a scripted 403 instead of the real server's check of the token
  unsigned status;
  std::string_view display;
};

constexpr std::array kRefusals = {
    RefusalRow{"UnknownToken", false, 401, "the server refused the WebSocket upgrade: 401 Unauthorized"},
    RefusalRow{"ScriptedForbidden", true, 403, "the server refused the WebSocket upgrade: 403 Forbidden"},
};

class RefusalTest : public SignalingSocketTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(RefusalTest, RefusedHandshakeCarriesItsStatus) {
  const auto& row = GetParam();
  std::string token = "not-a-token";
  if (row.scripted) {
    token = join_for_token();
    server().script("/ws/network", 403, R"({"message":"Forbidden"})");
  }
  run([&]() -> asio::awaitable<void> {
    auto socket = co_await SignalingSocket::connect(ws_base(), token);
    if (socket) {
      ADD_FAILURE() << "the socket opened";
      co_return;
    }
    EXPECT_EQ(socket.error().kind(), SignalingSocketError::HandshakeRefused);
    EXPECT_EQ(socket.error().status(), row.status);
    EXPECT_EQ(socket.error().display(), row.display);
  });
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignalingSocketTest, TokenIsPercentEncodedInTheRequestLine) {
  const std::string token = "a b&c=d#e/+\xc3\xbc";
  run([&]() -> asio::awaitable<void> {
    auto socket = co_await SignalingSocket::connect(ws_base(), token);
    EXPECT_FALSE(socket);
    co_return;
  });
  auto handshakes = server().requests_to("/ws/network");
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0]["kind"], "ws_handshake");
  EXPECT_EQ(handshakes[0]["raw_path"], "/ws/network?token=a%20b%26c%3Dd%23e%2F%2B%C3%BC");
  // The server reads back exactly the token, as one value.
  EXPECT_EQ(handshakes[0]["query"], json({{"token", token}}));
  EXPECT_FALSE(handshakes[0]["headers"].contains("authorization"));
}

struct SocketTlsRow {
  std::string_view name;
  ServerCertificate certificate;
  std::optional<std::string_view> failure;  // none: the socket opens
};

constexpr std::array kSocketTlsRows = {
    SocketTlsRow{"TrustedCertificate", ServerCertificate::trusted, std::nullopt},
    SocketTlsRow{"UnknownCa", ServerCertificate::unknown_ca,
           "TLS handshake with the server failed: certificate verify failed: unable to get local issuer certificate"},
    SocketTlsRow{"CertificateForAnotherHost", ServerCertificate::wrong_host,
           "TLS handshake with the server failed: certificate verify failed: IP address mismatch"},
};

class SocketTlsTest : public SignalingSocketTest, public ::testing::WithParamInterface<SocketTlsRow> {};

TEST_P(SocketTlsTest, WssChecksChainAndHost) {
  const auto& row = GetParam();
  const std::string token = join_for_token();
  SignalingSocketOptions options;
  options.extra_ca_file = server().ca_file();
  const std::string base = ws_base_url(server().https_url(row.certificate));
  ASSERT_TRUE(base.starts_with("wss://"));
  run([&]() -> asio::awaitable<void> {
    auto socket = co_await SignalingSocket::connect(base, token, options);
    if (row.failure) {
      EXPECT_FALSE(socket);
      if (!socket) {
        EXPECT_EQ(socket.error().kind(), SignalingSocketError::TlsHandshake);
        EXPECT_EQ(socket.error().display(), *row.failure);
      }
      co_return;
    }
    if (!socket) {
      ADD_FAILURE() << socket.error().display();
      co_return;
    }
    server().push_text("over tls");
    auto text = co_await socket->read_text();
    EXPECT_EQ(text.value_or("<none>"), "over tls");
    auto closed = co_await socket->close();
    EXPECT_TRUE(closed) << closed.error().display();
  });
  if (row.failure) EXPECT_TRUE(server().requests_to("/ws/network").empty());
}

INSTANTIATE_TEST_SUITE_P(Certificates, SocketTlsTest, ::testing::ValuesIn(kSocketTlsRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignalingSocketTest, OpeningFailures) {
  testing::RawTcpListener silent;
  SignalingSocketOptions short_limit;
  short_limit.connect_limit = 250ms;
  const std::string closed_base = ws_base();
  server().stop_listening();

  struct Row {
    std::string_view name;
    std::string base;
    SignalingSocketOptions options;
    SignalingSocketError::Kind kind;
    std::optional<std::string> display;
  };
  const std::vector<Row> rows = {
      {"ClosedPort", closed_base, {}, SignalingSocketError::Connect, std::nullopt},
      {"HttpSchemeNotTurnedIntoWs",
       "https://127.0.0.2:1",
       {},
       SignalingSocketError::InvalidAddress,
       "invalid server address: the scheme must be ws or wss"},
      // Usually the WebSocket handshake is cut; on a busy machine it can be the TCP connection.
      {"SilentServer", fmt::format("ws://127.0.0.2:{}", silent.port()), short_limit, SignalingSocketError::TimedOut,
       std::nullopt},
  };
  for (const auto& row : rows) {
    run([&]() -> asio::awaitable<void> {
      auto socket = co_await SignalingSocket::connect(row.base, "secret-token", row.options);
      if (socket) {
        ADD_FAILURE() << row.name << ": the socket opened";
        co_return;
      }
      EXPECT_EQ(socket.error().kind(), row.kind) << row.name << ": " << socket.error().display();
      if (row.display) EXPECT_EQ(socket.error().display(), *row.display) << row.name;
      if (row.kind == SignalingSocketError::TimedOut) {
        EXPECT_TRUE(socket.error().display().ends_with(" did not finish within 250 ms")) << socket.error().display();
      }
      EXPECT_EQ(socket.error().display().find("secret-token"), std::string::npos) << row.name;
    });
  }
}

}  // namespace
}  // namespace vez
