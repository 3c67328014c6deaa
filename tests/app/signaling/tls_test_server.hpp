#pragma once
// The TLS test server of the signaling tests: a real TLS server on the loopback address (its own
// port) that serves certificates made by the test.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vez/test_support/test_pki.hpp"

namespace vez::test_support {

// 127.0.0.2 on Linux; 127.0.0.1 under Wine, which binds the other loopback addresses to 0.0.0.0.
constexpr std::string_view kLoopback = VEZ_TEST_LOOPBACK;

namespace tls_test_server_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Answers every request that arrives over TLS with 200 and a small JSON body; a client that
// refuses the handshake simply goes. Its port is the system's choice. It serves `served` and, after
// it, the CA certificates `chain` (the intermediates, leaf side first).
class TlsTestServer {
 public:
  explicit TlsTestServer(const IssuedCertificate& served, const std::vector<const IssuedCertificate*>& chain = {}) {
    SSL_CTX_use_certificate(tls_.native_handle(), served.certificate.get());
    SSL_CTX_use_PrivateKey(tls_.native_handle(), served.key.get());
    for (const IssuedCertificate* certificate : chain) {
      SSL_CTX_add1_chain_cert(tls_.native_handle(), certificate->certificate.get());
    }
    const tcp::endpoint endpoint(asio::ip::make_address(std::string(kLoopback)), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;
  ~TlsTestServer() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The requests answered (read whole and given an answer).
  int answered() const { return answered_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls_);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [handshake_error] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (handshake_error) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, read] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    http::response<http::string_body> response{http::status::ok, 11};
    response.set(http::field::content_type, "application/json");
    response.body() = R"({"served":true})";
    response.keep_alive(false);
    response.prepare_payload();
    // Counted before the answer goes: a client that has read it finds it counted (counted after
    // the write, a test's check could come first).
    ++answered_;
    (void)co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  // Declared in this order so that the sessions' frames go (with the io_context) before the
  // context they use.
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::atomic<int> answered_{0};
};

}  // namespace tls_test_server_detail

using tls_test_server_detail::TlsTestServer;

}  // namespace vez::test_support
