/*
 * Opens a WebSocket to the server over plain TCP or TLS and offers text reads, ordered writes and
 * a closing handshake as coroutines. connect resolves to a State whose concrete StreamState hides
 * which transport lies below; address check, TCP, TLS and upgrade share one deadline. Later calls
 * are spawned on the state's strand and hold the state by shared pointer, so it outlives the
 * socket object if need be. Writes and the Close message queue on write_lock, while reads do not
 * take it, so a read may wait while others write. The `closing` flag decides whether a failure
 * counts as an orderly end.
 */
#include "vez/signaling/signaling_socket.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>

#include "server_connection.hpp"
#include "tls_client.hpp"
#include "vez/base/quoted_text.hpp"
#include "vez/domain/errors.hpp"
#include "vez/async/async_mutex.hpp"
#include "vez/signaling/http_status.hpp"
#include "vez/signaling/message_size_limit.hpp"
#include "vez/signaling/server_url.hpp"
#include "vez/signaling/websocket_url.hpp"

namespace vez {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using signaling_detail::ConnectFailure;
using signaling_detail::duration_text;

namespace {

using Strand = asio::strand<asio::any_io_executor>;
template <typename T>
using Outcome = std::expected<T, SignalingSocketError>;

// For TimedOut the failure's text names the step that was running, while the limit quoted is that
// of the whole connect, since all steps share one deadline.
SignalingSocketError from_connect_failure(const ConnectFailure& failure, std::chrono::milliseconds connect_limit) {
  switch (failure.kind) {
    case ConnectFailure::Kind::Resolve: return {SignalingSocketError::Resolve, failure.text};
    case ConnectFailure::Kind::Connect: return {SignalingSocketError::Connect, failure.text};
    case ConnectFailure::Kind::TlsHandshake: return {SignalingSocketError::TlsHandshake, failure.text};
    case ConnectFailure::Kind::TimedOut:
      return {SignalingSocketError::TimedOut,
              fmt::format("{} did not finish within {}", failure.text, duration_text(connect_limit))};
  }
  // Reached only by a value outside the enumerators; it gives every path a result.
  return {SignalingSocketError::Connect, failure.text};
}

// Empty when the Close message carried no code, which SignalingSocketError::display shows without
// parentheses. With a code but no reason the result is, for example, "code 1000".
std::string close_text(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return {};
  if (reason.reason.empty()) return fmt::format("code {}", static_cast<unsigned>(reason.code));
  // The reason is the server's text: quoted with its control characters escaped.
  return fmt::format("code {}, reason {}", static_cast<unsigned>(reason.code),
                     quote_text(std::string_view(reason.reason.data(), reason.reason.size())));
}

// How an operation on an open socket failed. Once a Close message has gone out or come in, the
// socket counts as closed: a read that waited during our close ends as aborted, and shutting the
// TCP connection afterwards may fail (the server may reset it as soon as it has our answer).
SignalingSocketError socket_failure(const boost::system::error_code& error, bool closing,
                                    const websocket::close_reason& reason) {
  // Must come first: after a Close message the same abort or end of stream that would otherwise be
  // a Transport or EndOfStream failure is the expected end.
  if (error == websocket::error::closed || closing) return {SignalingSocketError::Closed, close_text(reason)};
  // The peer went away without a Close message: a plain TCP end, an end seen by the HTTP layer
  // during parsing, or a TLS stream cut off without its closing alert.
  if (error == asio::error::eof || error == beast::http::error::end_of_stream ||
      error == asio::ssl::error::stream_truncated) {
    return {SignalingSocketError::EndOfStream};
  }
  if (error == websocket::error::message_too_big || error == websocket::error::buffer_overflow) {
    return {SignalingSocketError::TooLarge};
  }
  // This compares with a condition, not with one code, so it matches the whole group of errors
  // that Beast files under protocol violations.
  if (error == websocket::condition::protocol_violation) {
    return {SignalingSocketError::Protocol, error.message()};
  }
  return {SignalingSocketError::Transport, error.message()};
}

// The wait for the write lock was cancelled.
SignalingSocketError write_lock_abandoned() {
  return {SignalingSocketError::Transport, "the wait for the previous write was cancelled"};
}

}  // namespace

// The connection and what guards it. Every operation on `ws` runs on `strand`.
struct SignalingSocket::State {
  explicit State(Strand executor) : strand(std::move(executor)) {}
  virtual ~State() = default;

  // Takes no lock, and Beast allows one pending read per stream, so callers must not start a
  // second read before the first has ended.
  virtual asio::awaitable<Outcome<std::string>> read_text() = 0;
  virtual asio::awaitable<Outcome<void>> write_text(std::string text) = 0;
  virtual asio::awaitable<Outcome<void>> close() = 0;
  // Shuts the TCP connection at once; waiting operations end.
  virtual void drop() = 0;

  Strand strand;
  // One write (or the Close message) at a time, in the order the writers came.
  AsyncMutex write_lock;
};

namespace {

// `Next` is the layer below the WebSocket: a TCP stream, or a TLS stream over one. The code is the
// same for both because get_lowest_layer reaches the TCP stream in either case.
template <typename Next>
struct StreamState final : SignalingSocket::State {
  // `next` goes to the WebSocket stream's constructor and on to `Next`: the strand for a plain
  // connection, the strand and the TLS context for a TLS one.
  template <typename... Args>
  explicit StreamState(Strand executor, std::shared_ptr<asio::ssl::context> context_in, Args&&... next)
      : State(executor), context(std::move(context_in)), ws(std::forward<Args>(next)...) {
    // Runs inside a read, on the strand.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // Noted as soon as the frame arrives, so that a write failing afterwards is reported as
      // Closed and not as a transport failure.
      if (kind == websocket::frame_type::close) closing = true;
    });
  }

  asio::awaitable<Outcome<std::string>> read_text() override {
    for (;;) {
      // A new buffer for every message: a skipped binary message must not leave its bytes in front
      // of the next text.
      beast::flat_buffer buffer;
      auto [error, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (error) co_return std::unexpected(socket_failure(error, closing, ws.reason()));
      // Binary messages are dropped without notice, and the loop waits for the next message.
      if (ws.got_text()) co_return beast::buffers_to_string(buffer.data());
    }
  }

  // `text` is taken by value because asio::buffer only points at it; the coroutine's frame keeps
  // it alive until the write has ended.
  asio::awaitable<Outcome<void>> write_text(std::string text) override {
    // Held until the coroutine ends. Beast does not allow two writes at once on one stream, and
    // without the lock a second caller could begin one while the first is suspended.
    auto guard = co_await write_lock.lock();
    if (!guard) co_return std::unexpected(write_lock_abandoned());
    ws.text(true);
    auto [error, size] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(socket_failure(error, closing, ws.reason()));
    co_return Outcome<void>{};
  }

  asio::awaitable<Outcome<void>> close() override {
    // Waiting here lets writes that came earlier finish before the Close message goes out.
    auto guard = co_await write_lock.lock();
    if (!guard) co_return std::unexpected(write_lock_abandoned());
    // Set before the handshake starts, so that a read ending during it is already reported as
    // Closed. It is not set when the lock was not obtained, since nothing is sent then.
    closing = true;
    // A default close_reason sends the Close message without a code.
    auto [error] = co_await ws.async_close(websocket::close_reason(), asio::as_tuple(asio::use_awaitable));
    if (error) {
      // After a failed handshake the TCP connection is shut as well, so that no read is left
      // waiting on it.
      drop();
      if (error == beast::error::timeout) {
        co_return std::unexpected(SignalingSocketError(
            SignalingSocketError::TimedOut,
            fmt::format("the server did not answer the Close message within {}", duration_text(close_limit))));
      }
      // Passes false although `closing` is set: with true every failure of the handshake would
      // read as an orderly Closed. websocket::error::closed still maps to Closed.
      co_return std::unexpected(socket_failure(error, false, ws.reason()));
    }
    co_return Outcome<void>{};
  }

  // Sends neither a Close message nor a TLS shutdown. The error is ignored because nothing is left
  // to do when the socket is closed already.
  void drop() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  // Kept for the TLS stream's lifetime (null for plain connections).
  std::shared_ptr<asio::ssl::context> context;
  // Declared after `context` and therefore destroyed before it.
  websocket::stream<Next> ws;
  // A Close message has come in, or close() has begun to send ours.
  bool closing = false;
  // Only quoted in the timeout message; the limit that acts is the one open_handshake sets on
  // `ws`. Zero until then.
  std::chrono::milliseconds close_limit{0};
};

using PlainState = StreamState<beast::tcp_stream>;
using TlsState = StreamState<beast::ssl_stream<beast::tcp_stream>>;

// Sends the upgrade request on a stream whose lower layers are connected. It first gives the
// handshake what is left of the deadline, and on success swaps in the limit for closing.
template <typename StateType>
asio::awaitable<Outcome<void>> open_handshake(StateType& state, const ServerUrl& url,
                                              signaling_detail::Deadline deadline,
                                              const SignalingSocketOptions& options) {
  auto& ws = state.ws;
  // The WebSocket layer has its own timers. A limit left on the TCP stream from connecting could
  // otherwise end the open connection later.
  beast::get_lowest_layer(ws).expires_never();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  websocket::stream_base::timeout limits{};
  // If the deadline has passed, `left` is zero or negative; one millisecond makes the handshake
  // time out at once. With a limit of 10 s and 9.2 s spent, 800 ms remain.
  limits.handshake_timeout = std::max(left, std::chrono::milliseconds(1));
  // An open socket may stay silent for any length of time: a read has no limit, and no pings are
  // sent to probe the server.
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  // A longer message fails the read with message_too_big, which socket_failure reports as
  // TooLarge.
  ws.read_message_max(kServerMessageMax);

  websocket::response_type response;
  auto [error] =
      co_await ws.async_handshake(response, url.host_header(), url.target, asio::as_tuple(asio::use_awaitable));
  if (error == beast::error::timeout) {
    co_return std::unexpected(SignalingSocketError(
        SignalingSocketError::TimedOut,
        fmt::format("the WebSocket handshake did not finish within {}", duration_text(options.connect_limit))));
  }
  // The server answered, but not with an upgrade. Its HTTP status is kept both as text and as a
  // number, so a caller can act on the code.
  if (error == websocket::error::upgrade_declined) {
    co_return std::unexpected(SignalingSocketError(SignalingSocketError::HandshakeRefused,
                                                   status_display(response.result_int()), response.result_int()));
  }
  if (error) co_return std::unexpected(SignalingSocketError(SignalingSocketError::HandshakeFailed, error.message()));

  limits.handshake_timeout = options.close_limit;  // from now on: the closing handshake's limit
  ws.set_option(limits);
  state.close_limit = options.close_limit;
  co_return Outcome<void>{};
}

// Parameters are taken by value because the coroutine suspends and references could dangle. On any
// failure the state goes out of scope and its socket closes with it.
asio::awaitable<Outcome<std::shared_ptr<SignalingSocket::State>>> connect_on_strand(std::string websocket_base,
                                                                                    std::string access_token,
                                                                                    SignalingSocketOptions options) {
  // Taken once, before any step, so that a slow name lookup shortens the time left for TLS and the
  // upgrade.
  const auto deadline = std::chrono::steady_clock::now() + options.connect_limit;
  // The address holds the token: no failure text below quotes it (the parser names only the
  // scheme, the host and the port, which come before the path).
  auto url = parse_server_url(signaling_socket_url(websocket_base, access_token));
  if (!url) co_return std::unexpected(SignalingSocketError(SignalingSocketError::InvalidAddress, url.error()));
  // parse_server_url also accepts http and https, which are no WebSocket addresses.
  if (url->scheme != UrlScheme::Ws && url->scheme != UrlScheme::Wss) {
    co_return std::unexpected(
        SignalingSocketError(SignalingSocketError::InvalidAddress, "the scheme must be ws or wss"));
  }

  const auto executor = co_await asio::this_coro::executor;
  // The state and its stream get this same strand, so coroutines spawned later through the state
  // and the stream's own completions cannot run at the same time.
  Strand strand(executor);
  if (!url->uses_tls()) {
    auto state = std::make_shared<PlainState>(strand, nullptr, strand);
    if (auto opened = co_await signaling_detail::open_tcp(beast::get_lowest_layer(state->ws), *url, deadline);
        !opened) {
      co_return std::unexpected(from_connect_failure(opened.error(), options.connect_limit));
    }
    if (auto shaken = co_await open_handshake(*state, *url, deadline, options); !shaken) {
      co_return std::unexpected(shaken.error());
    }
    co_return state;
  }

  // Built anew for every connection. Failing to load the trust store or the CA file is reported as
  // a TLS handshake failure.
  auto context = signaling_detail::make_tls_context(options.extra_ca_file);
  if (!context) co_return std::unexpected(SignalingSocketError(SignalingSocketError::TlsHandshake, context.error()));
  auto state = std::make_shared<TlsState>(strand, *context, strand, **context);
  if (auto opened = co_await signaling_detail::open_tcp(beast::get_lowest_layer(state->ws), *url, deadline); !opened) {
    co_return std::unexpected(from_connect_failure(opened.error(), options.connect_limit));
  }
  if (auto secured = co_await signaling_detail::handshake_tls(state->ws.next_layer(), *url, deadline); !secured) {
    co_return std::unexpected(from_connect_failure(secured.error(), options.connect_limit));
  }
  // Comes after the TLS handshake: the request target carries the token, so it must not be sent
  // before the channel is secured.
  if (auto shaken = co_await open_handshake(*state, *url, deadline, options); !shaken) {
    co_return std::unexpected(shaken.error());
  }
  co_return state;
}

// The shared pointer in this coroutine's frame keeps the state alive until the operation ends,
// even when the SignalingSocket is dropped meanwhile. The same holds for the write and close
// coroutines below.
asio::awaitable<Outcome<std::string>> read_on_strand(std::shared_ptr<SignalingSocket::State> state) {
  co_return co_await state->read_text();
}

asio::awaitable<Outcome<void>> write_on_strand(std::shared_ptr<SignalingSocket::State> state, std::string text) {
  co_return co_await state->write_text(std::move(text));
}

asio::awaitable<Outcome<void>> close_on_strand(std::shared_ptr<SignalingSocket::State> state) {
  co_return co_await state->close();
}

}  // namespace

// The work runs on a strand of its own over the caller's executor; the caller's coroutine resumes
// on its own executor with the result.
asio::awaitable<std::expected<SignalingSocket, SignalingSocketError>> SignalingSocket::connect(
    std::string websocket_base, std::string access_token, SignalingSocketOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  auto state = co_await asio::co_spawn(
      asio::make_strand(executor),
      connect_on_strand(std::move(websocket_base), std::move(access_token), std::move(options)), asio::use_awaitable);
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return SignalingSocket(std::move(*state));
}

SignalingSocket& SignalingSocket::operator=(SignalingSocket&& other) noexcept {
  if (this != &other) {
    // Ends the connection held so far before taking over the other one. The self check above keeps
    // a socket from dropping itself.
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

// Cuts the connection without a Close message; await close() first for an orderly end.
SignalingSocket::~SignalingSocket() { drop(); }

// The destructor may run on any thread, but the stream may only be touched on its strand, so the
// shutdown is posted there. Moving state_ out makes a second call do nothing, and the strand is
// copied first because the state itself moves into the handler.
void SignalingSocket::drop() {
  if (!state_) return;
  auto state = std::move(state_);
  auto strand = state->strand;
  asio::post(strand, [state = std::move(state)] { state->drop(); });
}

// Needs a connection: a socket that was moved from has an empty state_. This holds for write_text
// and close too.
asio::awaitable<std::expected<std::string, SignalingSocketError>> SignalingSocket::read_text() {
  co_return co_await asio::co_spawn(state_->strand, read_on_strand(state_), asio::use_awaitable);
}

asio::awaitable<std::expected<void, SignalingSocketError>> SignalingSocket::write_text(std::string text) {
  co_return co_await asio::co_spawn(state_->strand, write_on_strand(state_, std::move(text)), asio::use_awaitable);
}

asio::awaitable<std::expected<void, SignalingSocketError>> SignalingSocket::close() {
  co_return co_await asio::co_spawn(state_->strand, close_on_strand(state_), asio::use_awaitable);
}

}  // namespace vez
