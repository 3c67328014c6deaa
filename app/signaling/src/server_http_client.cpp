/*
 * Posts one JSON body to the server over a connection of its own and returns the answer. post_json
 * moves the work to a fresh strand, where post_on_strand checks the input, builds the request,
 * opens the connection with or without TLS and hands the stream to exchange_over. Two deadlines
 * are counted from the same start: one for opening the connection, one for the whole exchange. An
 * error before the headers are in becomes an HttpFailure; a later one leaves an answer with its
 * status and a body_failure.
 */
#include "vez/signaling/server_http_client.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>

#include "server_connection.hpp"
#include "tls_client.hpp"
#include "vez/signaling/http_status.hpp"
#include "vez/signaling/message_size_limit.hpp"
#include "vez/signaling/server_url.hpp"

namespace vez {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using signaling_detail::ConnectFailure;
using signaling_detail::Deadline;
using signaling_detail::duration_text;

namespace {

using Request = http::request<http::string_body>;

// Header values cannot carry line breaks or other control characters: they would end the header.
bool fits_in_header(std::string_view value) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // for a control character. Tab is let through.
  return std::ranges::none_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
  });
}

// Words a timeout from the step and the limit, as in "the TCP connection did not finish within 10
// s". The limit passed in must be the one that was really applied.
HttpFailure from_connect_failure(const ConnectFailure& failure, std::chrono::milliseconds connect_limit) {
  switch (failure.kind) {
    case ConnectFailure::Kind::Resolve: return HttpFailure(HttpFailure::Resolve, failure.text);
    case ConnectFailure::Kind::Connect: return HttpFailure(HttpFailure::Connect, failure.text);
    case ConnectFailure::Kind::TlsHandshake: return HttpFailure(HttpFailure::TlsHandshake, failure.text);
    case ConnectFailure::Kind::TimedOut:
      return HttpFailure(HttpFailure::TimedOut,
                         fmt::format("{} did not finish within {}", failure.text, duration_text(connect_limit)));
  }
  return HttpFailure(HttpFailure::Connect, failure.text);
}

// The order of the tests counts: end_of_stream, body_limit and partial_message belong to the same
// error category as the syntax errors, so they must be picked out before the category test, or
// they would be reported as a malformed answer.
HttpFailure read_failure(const boost::system::error_code& error, std::chrono::milliseconds whole_limit) {
  if (error == beast::error::timeout) {
    return HttpFailure(HttpFailure::TimedOut, fmt::format("no complete answer within {}", duration_text(whole_limit)));
  }
  if (error == http::error::end_of_stream) {
    return HttpFailure(HttpFailure::Receive, "the server closed the connection without answering");
  }
  if (error == http::error::body_limit) {
    return HttpFailure(HttpFailure::Receive,
                       fmt::format("the answer is larger than the limit of {}", kServerMessageMaxText));
  }
  if (error == http::error::partial_message || error == asio::ssl::error::stream_truncated) {
    return HttpFailure(HttpFailure::Receive, "the connection ended in the middle of the answer");
  }
  // bad_version serves only to get hold of the HTTP category; the test matches every error of that
  // category not handled above.
  if (error.category() == http::make_error_code(http::error::bad_version).category()) {
    return HttpFailure(HttpFailure::MalformedAnswer, error.message());
  }
  return HttpFailure(HttpFailure::Receive, error.message());
}

// Sends the request over an open stream and reads the whole answer.
template <typename Stream>
asio::awaitable<std::expected<HttpAnswer, HttpFailure>> exchange_over(Stream& stream, const Request& request,
                                                                      std::chrono::milliseconds whole_limit) {
  auto [write_error, written] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (write_error == beast::error::timeout) {
    co_return std::unexpected(HttpFailure(
        HttpFailure::TimedOut, fmt::format("the request was not sent within {}", duration_text(whole_limit))));
  }
  if (write_error) co_return std::unexpected(HttpFailure(HttpFailure::Send, write_error.message()));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Has to be set before the read. A longer body ends the read with body_limit, so a server cannot
  // make this side hold an answer of unlimited size.
  parser.body_limit(kServerMessageMax);
  auto [read_error, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  // Without its status line and headers there is no answer; once they are in, a body that does
  // not arrive whole leaves an answer whose body is empty and says why.
  if (read_error && !parser.is_header_done()) {
    // The request has been written by now, so the server may have acted on it even though no
    // answer came; the failure is marked accordingly.
    co_return std::unexpected(read_failure(read_error, whole_limit).after_request_sent());
  }

  auto& response = parser.get();
  HttpAnswer answer;
  answer.status = response.result_int();
  answer.status_text = status_display(answer.status);
  if (read_error) {
    // The status stays usable: a 401 whose body breaks off is still reported as a 401. A caller
    // must look at body_failure before taking the empty body for the server's own.
    answer.body_failure = read_failure(read_error, whole_limit);
  } else {
    answer.body = std::move(response.body());
  }
  co_return answer;
}

// The parameters are taken by value because the coroutine suspends: references could outlive what
// the caller passed in.
asio::awaitable<std::expected<HttpAnswer, HttpFailure>> post_on_strand(
    std::optional<std::filesystem::path> extra_ca_file, TimeLimits limits, std::string url_text, std::string body,
    std::optional<std::string> bearer_token) {
  // Both limits run from this moment, not one after the other. With 10 s to connect and 30 s in
  // all, a connection that opens after 4 s leaves 26 s for the exchange.
  const auto start = std::chrono::steady_clock::now();
  const Deadline whole_deadline = start + limits.whole;
  // The connection may not outlast the whole exchange: with 10 s to connect and 3 s in all, 3 s
  // applies to both and is what the failure text names.
  const auto connect_limit = std::min(limits.connect, limits.whole);
  const Deadline connect_deadline = start + connect_limit;

  auto url = parse_server_url(url_text);
  if (!url) {
    co_return std::unexpected(
        HttpFailure(HttpFailure::InvalidRequest, fmt::format("invalid server address: {}", url.error())));
  }
  if (url->scheme != UrlScheme::Http && url->scheme != UrlScheme::Https) {
    co_return std::unexpected(
        HttpFailure(HttpFailure::InvalidRequest, "invalid server address: the scheme must be http or https"));
  }
  // Checked before any connection is opened; the failure text leaves the token out.
  if (bearer_token && !fits_in_header(*bearer_token)) {
    co_return std::unexpected(
        HttpFailure(HttpFailure::InvalidRequest, "the access token holds characters that a header cannot carry"));
  }

  Request request{http::verb::post, url->target, 11};
  request.set(http::field::host, url->host_header());
  request.set(http::field::content_type, "application/json");
  if (bearer_token) request.set(http::field::authorization, "Bearer " + *bearer_token);
  // Asks the server to close after its answer, as the connection serves a single request.
  request.keep_alive(false);
  request.body() = std::move(body);
  // Sets Content-Length from the body, so it must follow the assignment of the body.
  request.prepare_payload();

  const auto executor = co_await asio::this_coro::executor;
  if (!url->uses_tls()) {
    beast::tcp_stream stream(executor);
    if (auto opened = co_await signaling_detail::open_tcp(stream, *url, connect_deadline); !opened) {
      co_return std::unexpected(from_connect_failure(opened.error(), connect_limit));
    }
    // open_tcp leaves the connect deadline on the stream; without this line a slow answer would be
    // cut off at that earlier time.
    stream.expires_at(whole_deadline);
    auto answer = co_await exchange_over(stream, request, limits.whole);
    boost::system::error_code ignored;
    // The answer, or its failure, is already settled, so an error while shutting down changes
    // nothing.
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return answer;
  }

  // Made before the connection is opened, so a context that cannot be built costs no network
  // traffic; it is reported under the TLS kind.
  auto context = signaling_detail::make_tls_context(extra_ca_file);
  if (!context) co_return std::unexpected(HttpFailure(HttpFailure::TlsHandshake, context.error()));
  beast::ssl_stream<beast::tcp_stream> stream(executor, **context);
  // TCP is opened on the layer beneath TLS, and the handshake then gets what remains of the same
  // connect deadline.
  if (auto opened = co_await signaling_detail::open_tcp(beast::get_lowest_layer(stream), *url, connect_deadline);
      !opened) {
    co_return std::unexpected(from_connect_failure(opened.error(), connect_limit));
  }
  if (auto secured = co_await signaling_detail::handshake_tls(stream, *url, connect_deadline); !secured) {
    co_return std::unexpected(from_connect_failure(secured.error(), connect_limit));
  }
  // Replaces the connect deadline here too, before the request is written.
  beast::get_lowest_layer(stream).expires_at(whole_deadline);
  // The answer is read whole (its length is known from its headers or its chunks), so the
  // connection is simply dropped afterwards, without waiting for the server's TLS close.
  co_return co_await exchange_over(stream, request, limits.whole);
}

}  // namespace

// options_ is read when the coroutine runs, so the client must still exist when the result is
// awaited.
asio::awaitable<std::expected<HttpAnswer, HttpFailure>> ServerHttpClient::post_json(
    std::string url, std::string body, std::optional<std::string> bearer_token) const {
  co_return co_await post_json(std::move(url), std::move(body), std::move(bearer_token), options_.limits);
}

asio::awaitable<std::expected<HttpAnswer, HttpFailure>> ServerHttpClient::post_json(
    std::string url, std::string body, std::optional<std::string> bearer_token, TimeLimits limits) const {
  // The exchange runs on a strand of its own: its name resolution races a timer, and the caller
  // may run on a multi-threaded executor.
  const auto executor = co_await asio::this_coro::executor;
  // The caller waits here and resumes on its own executor; only the exchange itself runs on the
  // strand.
  co_return co_await asio::co_spawn(
      asio::make_strand(executor),
      post_on_strand(options_.extra_ca_file, limits, std::move(url), std::move(body), std::move(bearer_token)),
      asio::use_awaitable);
}

}  // namespace vez
