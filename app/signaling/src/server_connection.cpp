/*
 * Opens the connection to the server in steps that share one absolute deadline. open_tcp takes an
 * address as it stands or resolves the name first, then connects to the candidates in order;
 * handshake_tls runs afterwards on the same stream when TLS is wanted. Each step turns its error
 * into a ConnectFailure, where a timeout names the step that was cut off. The stream keeps the
 * last time limit set on it, so the caller must set a new one before using it further.
 */
#include "server_connection.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <variant>

#include "tls_client.hpp"

namespace vez::signaling_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Two passes keep the resolver's order within each family: v6a, v4a, v6b, v4b becomes v4a, v4b,
// v6a, v6b.
std::vector<tcp::endpoint> ipv4_first(const tcp::resolver::results_type& results) {
  std::vector<tcp::endpoint> out;
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) out.push_back(entry.endpoint());
  }
  for (const auto& entry : results) {
    if (!entry.endpoint().address().is_v4()) out.push_back(entry.endpoint());
  }
  return out;
}

// 10000 ms gives "10 s", while 1500 ms gives "1500 ms" rather than a rounded second.
std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

namespace {

// The host's addresses, IPv4 first; the resolution races the deadline.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, ConnectFailure>> resolve(const ServerUrl& url,
                                                                                   Deadline deadline) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor, deadline);
  const std::string host = url.host;
  const std::string service = std::to_string(url.port);
  // The first side to finish cancels the other. as_tuple delivers errors as values instead of
  // exceptions, so a failed resolution also ends the race at once instead of leaving it to run
  // until the timer fires. Index 0 is the resolver, index 1 the timer.
  auto raced = co_await (
      resolver.async_resolve(host, service, tcp::resolver::numeric_service, asio::as_tuple(asio::use_awaitable)) ||
      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    co_return std::unexpected(ConnectFailure{ConnectFailure::Kind::TimedOut, "the name resolution"});
  }
  auto [resolve_error, results] = std::get<0>(std::move(raced));
  if (resolve_error) {
    co_return std::unexpected(
        ConnectFailure{ConnectFailure::Kind::Resolve, fmt::format("{}: {}", host, resolve_error.message())});
  }
  std::vector<tcp::endpoint> endpoints = ipv4_first(results);
  if (endpoints.empty()) {
    co_return std::unexpected(ConnectFailure{ConnectFailure::Kind::Resolve, fmt::format("{}: no address", host)});
  }
  co_return endpoints;
}

}  // namespace

asio::awaitable<std::expected<void, ConnectFailure>> open_tcp(beast::tcp_stream& stream, const ServerUrl& url,
                                                              Deadline deadline) {
  // An address needs no resolution (and no resolver thread).
  std::vector<tcp::endpoint> endpoints;
  if (url.host_is_address) {
    // make_address throws on text that is not an address, so this relies on host_is_address being
    // set only for a host it can parse.
    endpoints.emplace_back(asio::ip::make_address(url.host), url.port);
  } else {
    auto resolved = co_await resolve(url, deadline);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    endpoints = std::move(*resolved);
  }

  // One limit for all the connection attempts together: the time spent on an address that does not
  // answer is lost to those after it.
  stream.expires_at(deadline);
  auto [connect_error, connected] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_error == beast::error::timeout) {
    co_return std::unexpected(ConnectFailure{ConnectFailure::Kind::TimedOut, "the TCP connection"});
  }
  if (connect_error) {
    co_return std::unexpected(ConnectFailure{
        ConnectFailure::Kind::Connect, fmt::format("{} port {}: {}", url.host, url.port, connect_error.message())});
  }
  co_return std::expected<void, ConnectFailure>{};
}

asio::awaitable<std::expected<void, ConnectFailure>> handshake_tls(beast::ssl_stream<beast::tcp_stream>& stream,
                                                                   const ServerUrl& url, Deadline deadline) {
  // Must come before the handshake: the server name travels in its first message, and the expected
  // identity has to be in place when the certificate is checked.
  if (auto identity = expect_server_identity(stream.native_handle(), url); !identity) {
    co_return std::unexpected(ConnectFailure{ConnectFailure::Kind::TlsHandshake, identity.error()});
  }
  // The timer belongs to the TCP stream beneath the TLS layer; when it expires, the handshake ends
  // with beast's timeout error.
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (error == beast::error::timeout) {
    co_return std::unexpected(ConnectFailure{ConnectFailure::Kind::TimedOut, "the TLS handshake"});
  }
  if (error) {
    co_return std::unexpected(
        ConnectFailure{ConnectFailure::Kind::TlsHandshake, tls_failure_text(stream.native_handle(), error)});
  }
  co_return std::expected<void, ConnectFailure>{};
}

}  // namespace vez::signaling_detail
