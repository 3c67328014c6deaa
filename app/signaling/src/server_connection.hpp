#pragma once
// Opening a connection to the network server before a deadline: name resolution (IPv4 addresses
// tried first), TCP connection, and for TLS the handshake with the server's identity checked.
// Shared by the HTTP client and the signaling socket. Every function here must run on a strand
// (or a one-thread context): the name resolution races a timer.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "vez/signaling/server_url.hpp"

namespace vez::signaling_detail {

using Deadline = std::chrono::steady_clock::time_point;

struct ConnectFailure {
  enum class Kind { Resolve, Connect, TlsHandshake, TimedOut };
  Kind kind;
  // The reason; for TimedOut the step that was cut off ("the TCP connection").
  std::string text;
};

// The resolver's list with every IPv4 address before every IPv6 one, each group in its order.
std::vector<boost::asio::ip::tcp::endpoint> ipv4_first(const boost::asio::ip::tcp::resolver::results_type& results);

// Resolves the host and connects `stream` to the first address that accepts. The stream's own
// time limit is left at `deadline`.
boost::asio::awaitable<std::expected<void, ConnectFailure>> open_tcp(boost::beast::tcp_stream& stream,
                                                                     const ServerUrl& url, Deadline deadline);

// The TLS handshake over an open `stream`, with SNI and the identity check of `url`.
boost::asio::awaitable<std::expected<void, ConnectFailure>> handshake_tls(
    boost::beast::ssl_stream<boost::beast::tcp_stream>& stream, const ServerUrl& url, Deadline deadline);

// "10 s", or "250 ms" for a limit that is not a whole number of seconds.
std::string duration_text(std::chrono::milliseconds limit);

}  // namespace vez::signaling_detail
