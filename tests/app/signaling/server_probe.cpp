// Makes one request to the network server the way the client does and prints its outcome as one
// line; the namespace tests run it inside a namespace (`ip netns exec`, which applies that
// namespace's hosts file, where test names point at the test server).
//
//   signaling_server_probe <url> <ca-file> [connect-limit-ms]
//     http(s)://...  POST "{}": "answer <status text>" or "failure <display text>"
//     ws(s)://...    open the socket (token "probe"): "open" or "failure <display text>"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include "vez/signaling/server_http_client.hpp"
#include "vez/signaling/signaling_socket.hpp"

namespace {

namespace asio = boost::asio;

asio::awaitable<std::string> probe(std::string url, std::string ca_file, std::chrono::milliseconds connect_limit) {
  if (url.starts_with("ws")) {
    vez::SignalingSocketOptions options;
    options.extra_ca_file = ca_file;
    options.connect_limit = connect_limit;
    auto socket = co_await vez::SignalingSocket::connect(url, "probe", options);
    co_return socket ? std::string("open") : "failure " + socket.error().display();
  }
  vez::HttpClientOptions options;
  options.extra_ca_file = ca_file;
  options.limits.connect = connect_limit;
  auto answer = co_await vez::ServerHttpClient(options).post_json(url, "{}");
  co_return answer ? "answer " + answer->status_text : "failure " + answer.error().display();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <url> <ca-file> [connect-limit-ms]\n", argv[0]);
    return 2;
  }
  const std::chrono::milliseconds connect_limit(argc > 3 ? std::stoi(argv[3]) : 10000);
  asio::io_context context;
  auto outcome = asio::co_spawn(context, probe(argv[1], argv[2], connect_limit), asio::use_future);
  context.run();
  std::printf("%s\n", outcome.get().c_str());
  return 0;
}
