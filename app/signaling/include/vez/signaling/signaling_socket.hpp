#pragma once
// The WebSocket to the network server's signaling endpoint: "{base}/ws/network?token={token}",
// plain for ws://, TLS for wss:// (certificate chain and host checked as for HTTPS).
//
//   auto socket = co_await SignalingSocket::connect(ws_base_url(server_url), token);
//   // one coroutine reads ...
//   while (auto text = co_await socket->read_text()) handle(*text);
//   // ... while others write (writes are queued one after another) or close
//   co_await socket->write_text(heartbeat);
//
// - One reader at a time: read_text is called by one coroutine only. write_text and close may be
//   called from any coroutines at any time, also while a read waits; they never overlap.
// - Pings are answered with a Pong of the same payload while a read waits; Binary messages and
//   Pongs are skipped. Only Text messages come out of read_text.
// - Destroying the socket drops the connection (without a Close message); a waiting read or
//   write then ends with a Transport error.
// The socket writes no log lines and no failure text holds the access token.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vez/signaling/signaling_socket_error.hpp"

namespace vez {

struct SignalingSocketOptions {
  // Name resolution, TCP connection, TLS handshake and the opening handshake together.
  std::chrono::milliseconds connect_limit{std::chrono::seconds(10)};
  // How long close waits for the server's Close message.
  std::chrono::milliseconds close_limit{std::chrono::seconds(5)};
  // Certificates trusted besides the system's store (tests use their own CA).
  std::optional<std::filesystem::path> extra_ca_file;
};

class SignalingSocket {
 public:
  // Opens the socket at `websocket_base` (ws:// or wss://, see ws_base_url) followed by
  // "/ws/network?token=" and the percent-encoded token. The open socket, or why it could not open.
  static boost::asio::awaitable<std::expected<SignalingSocket, SignalingSocketError>> connect(
      std::string websocket_base, std::string access_token, SignalingSocketOptions options = {});

  SignalingSocket(SignalingSocket&& other) noexcept = default;
  SignalingSocket& operator=(SignalingSocket&& other) noexcept;
  SignalingSocket(const SignalingSocket&) = delete;
  SignalingSocket& operator=(const SignalingSocket&) = delete;
  ~SignalingSocket();

  // The next Text message, or how the socket ended.
  boost::asio::awaitable<std::expected<std::string, SignalingSocketError>> read_text();
  // Sends one Text message.
  boost::asio::awaitable<std::expected<void, SignalingSocketError>> write_text(std::string text);
  // Sends a Close message without code or reason and waits (at most `close_limit`) for the
  // server's; the connection is then shut. A waiting read ends with Closed.
  boost::asio::awaitable<std::expected<void, SignalingSocketError>> close();

  struct State;

 private:
  explicit SignalingSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void drop();

  std::shared_ptr<State> state_;
};

}  // namespace vez
