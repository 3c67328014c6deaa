// Test host for the browser tests: serves the embedded page files over HTTP exactly as the
// desktop shell serves them to its web view, every GET answered through the page-serving rules.
// It listens on 127.0.0.2 with a port the system picks and prints "listening 127.0.0.2:<port>"
// on standard output once it accepts connections; it runs until it is ended by a signal (or, with
// --watch-stdin, until its standard input closes).
#include "vez/context/app_context.hpp"
#include "vez/context/page_serving.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

http::response<http::vector_body<std::uint8_t>> answer(const vez::EmbeddedPageFiles& files,
                                                        const http::request<http::empty_body>& request) {
  http::response<http::vector_body<std::uint8_t>> response;
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  response.set(http::field::cache_control, "no-store");
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET, HEAD");
    response.prepare_payload();
    return response;
  }
  auto page = vez::serve_page_request(files, request.target());
  if (!page) {
    response.result(http::status::internal_server_error);
    response.prepare_payload();
    return response;
  }
  response.result(http::status::ok);
  response.set(http::field::content_type, page->content_type);
  const auto length = page->body.size();
  if (request.method() == http::verb::get) response.body() = std::move(page->body);
  response.prepare_payload();
  response.content_length(length);
  return response;
}

asio::awaitable<void> session(tcp::socket socket, const vez::EmbeddedPageFiles& files) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::empty_body> request;
    auto [read_error, read_bytes] =
        co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    auto response = answer(files, request);
    const bool keep_alive = response.keep_alive();
    if (request.method() == http::verb::head) {
      http::response_serializer<http::vector_body<std::uint8_t>> serializer(response);
      auto [write_error, written] = co_await http::async_write_header(
          socket, serializer, asio::as_tuple(asio::use_awaitable));
      if (write_error) co_return;
    } else {
      auto [write_error, written] =
          co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
      if (write_error) co_return;
    }
    if (!keep_alive) {
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> listen(tcp::acceptor& acceptor, const vez::EmbeddedPageFiles& files) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), files), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool watch_stdin = argc > 1 && std::string_view(argv[1]) == "--watch-stdin";
  auto context = vez::generate_app_context();
  if (!context) {
    std::cerr << "page_host: the application context could not be built: " << context.error() << "\n";
    return 101;
  }

  asio::io_context io;
  beast::error_code error;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.2"), 0);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::cerr << "page_host: cannot listen on 127.0.0.2: " << error.message() << "\n";
    return 1;
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code&, int) { io.stop(); });
  // With --watch-stdin the test runner holds our standard input open; when it goes away, so do
  // we, even if the runner could not end us itself.
  asio::posix::stream_descriptor input(io);
  std::array<char, 64> scratch{};
  std::function<void(const beast::error_code&, std::size_t)> on_input;
  if (watch_stdin) {
    input.assign(::dup(STDIN_FILENO));
    on_input = [&](const beast::error_code& read_error, std::size_t) {
      if (read_error) {
        io.stop();
        return;
      }
      input.async_read_some(asio::buffer(scratch), on_input);
    };
    input.async_read_some(asio::buffer(scratch), on_input);
  }

  asio::co_spawn(io, listen(acceptor, context->page_files), asio::detached);
  std::cout << "listening 127.0.0.2:" << acceptor.local_endpoint().port() << std::endl;
  io.run();
  return 0;
}
