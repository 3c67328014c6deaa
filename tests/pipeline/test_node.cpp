// vez_test_node: one pipeline node over a real TUN adapter and a real UDP socket, with its keys,
// routes, device names and relay set by hand. Used by the two-node tests and the tunnel
// benchmark, each node started inside its network namespace.
//
//   vez_test_node --tun NAME --port PORT --secret HEX
//                 [--peer VPNIP,PUBLIC_KEY_HEX,ENDPOINT|-]... [--hostname VPNIP,NAME]...
//                 [--relay ADDRESS:PORT] [--log-file PATH | --file-logger PATH]
//
// --log-file writes the log lines to a (buffered) file; --file-logger installs the client's own
// FileLogger with that log file (trimmed first, as the client's setup does), so that the node logs
// exactly as the client does: every line to standard output and appended to the file.
//
// It prints "ready" once the pipeline runs (the caller then addresses the adapter and brings it
// up), then reads commands on standard input, one a line:
//   routes  prints "route <vpn ip> peer=<id> endpoint=<address:port|none> last_seen=<yes|no>
//           direct=<yes|no>" per route, then "routes end"
//   stop    cancels the pipeline, waits for both loops to end, releases the adapter, creates an
//           adapter of the same name again at once (one try) and prints "adapter created again"
//           (or "adapter not created again: <error>"), then exits
// While a relay is given, the node registers its key with the relay every second.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_node_parts.hpp"
#include "vez/async/own_thread.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/crypto/key_store.hpp"
#include "vez/crypto/packet_encryptor.hpp"
#include "vez/logging/log.hpp"
#include "vez/pipeline/event_loop.hpp"
#include "vez/services/file_logger.hpp"
#include "vez/services/trim_log_file.hpp"
#include "vez/wintun/adapter_manager.hpp"

namespace vez {
namespace {

struct PeerOption {
  VpnIp vpn_ip;
  std::vector<std::uint8_t> public_key;
  std::optional<Endpoint> endpoint;
};

struct Options {
  std::string tun;
  std::uint16_t port = 0;
  SecretKey secret{};
  std::vector<PeerOption> peers;
  std::vector<std::pair<VpnIp, std::string>> hostnames;
  std::optional<Endpoint> relay;
  std::string log_file;
  std::string file_logger;
};

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, out[i], 16);
    if (ec != std::errc{} || end != text.data() + 2 * i + 2) return std::nullopt;
  }
  return out;
}

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text.substr(0, colon)), ec);
  unsigned port = 0;
  auto [end, pec] = std::from_chars(text.data() + colon + 1, text.data() + text.size(), port);
  if (ec || pec != std::errc{} || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return Endpoint(address, static_cast<std::uint16_t>(port));
}

std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(by, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  bool have_secret = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i], value = argv[i + 1];
    if (key == "--tun") {
      o.tun = value;
    } else if (key == "--port") {
      if (std::from_chars(value.data(), value.data() + value.size(), o.port).ec != std::errc{}) return std::nullopt;
    } else if (key == "--secret") {
      auto bytes = from_hex(value);
      if (!bytes || bytes->size() != 32) return std::nullopt;
      std::copy(bytes->begin(), bytes->end(), o.secret.begin());
      have_secret = true;
    } else if (key == "--peer") {
      auto parts = split(value, ',');
      if (parts.size() != 3) return std::nullopt;
      auto ip = VpnIp::parse(parts[0]);
      auto public_key = from_hex(parts[1]);
      if (!ip || !public_key) return std::nullopt;
      PeerOption peer{*ip, *public_key, std::nullopt};
      if (parts[2] != "-") {
        peer.endpoint = parse_endpoint(parts[2]);
        if (!peer.endpoint) return std::nullopt;
      }
      o.peers.push_back(std::move(peer));
    } else if (key == "--hostname") {
      auto parts = split(value, ',');
      auto ip = parts.size() == 2 ? VpnIp::parse(parts[0]) : std::nullopt;
      if (!ip) return std::nullopt;
      o.hostnames.emplace_back(*ip, std::string(parts[1]));
    } else if (key == "--relay") {
      o.relay = parse_endpoint(value);
      if (!o.relay) return std::nullopt;
    } else if (key == "--log-file") {
      o.log_file = value;
    } else if (key == "--file-logger") {
      o.file_logger = value;
    } else {
      return std::nullopt;
    }
  }
  if (o.tun.empty() || !have_secret || argc % 2 == 0) return std::nullopt;
  return o;
}

// Writes log lines to standard output, a file or the client's logger, and notes when both loops
// have ended. Only the test sink's own file output takes a lock; the client's logger is handed
// every line as it comes.
class NodeSink final : public log::Sink {
 public:
  NodeSink(std::FILE* out, bool flush_each) : out_(out), flush_each_(flush_each) {}
  explicit NodeSink(std::shared_ptr<log::Sink> inner) : inner_(std::move(inner)) {}

  void write(log::Level level, std::string_view target, std::string_view message) override {
    if (inner_) {
      inner_->write(level, target, message);
    } else {
      std::lock_guard lock(output_mutex_);
      fmt::print(out_, "[{}] {}\n", log::level_name(level), message);
      if (flush_each_) std::fflush(out_);
    }
    note_loop_end(message);
  }
  void write_batch(std::string_view target, const log::LineBatch& lines) override {
    if (!inner_) {
      log::Sink::write_batch(target, lines);
      return;
    }
    inner_->write_batch(target, lines);
    for (std::size_t i = 0; i < lines.size(); ++i) note_loop_end(lines.message(i));
  }
  void note_loop_end(std::string_view message) {
    const bool egress_end = message == "Egress loop shutting down";
    const bool ingress_end = message == "Ingress loop shutting down";
    if (!egress_end && !ingress_end) return;
    std::lock_guard lock(mutex_);
    if (egress_end) egress_ended_ = true;
    if (ingress_end) ingress_ended_ = true;
    ended_.notify_all();
  }
  bool wait_for_both_loops(std::chrono::seconds patience) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, patience, [&] { return egress_ended_ && ingress_ended_; });
  }

 private:
  std::shared_ptr<log::Sink> inner_;
  std::mutex output_mutex_;  // guards writing to out_
  std::FILE* out_ = nullptr;
  bool flush_each_ = false;
  std::mutex mutex_;  // guards the two flags
  std::condition_variable ended_;
  bool egress_ended_ = false;
  bool ingress_ended_ = false;
};

void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string endpoint_text(const std::optional<Endpoint>& e) {
  if (!e) return "none";
  return e->address().is_v6() ? fmt::format("[{}]:{}", e->address().to_string(), e->port())
                              : fmt::format("{}:{}", e->address().to_string(), e->port());
}

void print_routes(const RoutingTable& table) {
  for (const auto& route : table.list_routes()) {
    say(fmt::format("route {} peer={} endpoint={} last_seen={} direct={}", route.vpn_ip, route.peer_id,
                    endpoint_text(route.endpoint), table.get_last_seen(route.vpn_ip) ? "yes" : "no",
                    table.is_direct_active(route.peer_id) ? "yes" : "no"));
  }
  say("routes end");
}

// Registers this node's key with the relay every second until the token is cancelled.
Task<void> register_with_relay(std::shared_ptr<Transport> transport, std::vector<std::uint8_t> own_key,
                               Endpoint relay, CancellationToken token) {
  std::vector<std::uint8_t> registration(64);
  std::copy(own_key.begin(), own_key.end(), registration.begin());
  std::copy(own_key.begin(), own_key.end(), registration.begin() + 32);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!token.is_cancelled()) {
    (void)co_await transport->send_to(registration, relay);
    timer.expires_after(std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

// A stopped pipeline's loop threads end within moments; this only bounds the wait for them.
constexpr auto kLoopThreadsLimit = std::chrono::seconds(10);

int run(const Options& options) {
  std::FILE* log_out = stdout;
  if (!options.log_file.empty()) {
    log_out = std::fopen(options.log_file.c_str(), "w");
    if (!log_out) {
      say("cannot open log file");
      return 1;
    }
  }
  std::shared_ptr<FileLogger> file_logger;
  std::shared_ptr<NodeSink> sink;
  if (!options.file_logger.empty()) {
    trim_log_file(options.file_logger, kLogFileMaxLines);
    file_logger = std::make_shared<FileLogger>();
    file_logger->set_log_path(options.file_logger);
    sink = std::make_shared<NodeSink>(file_logger);
  } else {
    sink = std::make_shared<NodeSink>(log_out, log_out == stdout);
  }
  log::set_sink(sink);

  boost::asio::io_context context;
  auto work = boost::asio::make_work_guard(context);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { context.run(); });
  auto finish = [&](int code) {
    // The loops run on threads of their own, which go on letting go of the frames' adapter, socket
    // and buffers (and log while they do) after their last line. Wait for them, as the client's
    // runtime does before it ends: otherwise the exit's destruction of this context (the socket's),
    // the logger and the driver library meets a loop thread still at work, and the node dies by a
    // signal after it has reported its outcome.
    if (!join_own_threads(kLoopThreadsLimit)) {
      say("loop threads still running");
      code = 1;
    }
    work.reset();
    context.stop();
    for (auto& t : threads) t.join();
    log::set_sink(nullptr);
    if (file_logger) file_logger->wait_for_trims();
    if (log_out != stdout) std::fclose(log_out);
    return code;
  };

  auto opened = boost::asio::co_spawn(context, test_node::open_parts(options.tun, options.port), boost::asio::use_future).get();
  if (!opened) {
    say("node failed: " + opened.error());
    return finish(1);
  }
  std::optional<test_node::NodeParts> parts(std::move(*opened));

  const std::vector<std::uint8_t> own_key = public_key_of(options.secret);
  KeyStore store(options.secret, own_key);
  auto packet_encryptor = std::make_shared<PacketEncryptor>(store);
  auto encryptor = std::make_shared<PacketEncryptor>(store);
  RoutingTable table;
  for (const auto& peer : options.peers) {
    const PeerId id = PeerId::generate();
    if (!packet_encryptor->perform_handshake(id, peer.public_key)) {
      say("node failed: bad peer key");
      return finish(1);
    }
    table.add_route(peer.vpn_ip, id, peer.public_key, peer.endpoint);
  }
  for (const auto& [ip, name] : options.hostnames) table.register_hostname(ip, name);
  table.set_relay_endpoint(options.relay);

  auto start = [&]() -> Task<std::optional<EventLoopHandle>> {
    co_return co_await start_event_loop(parts->device, parts->transport, encryptor, std::make_shared<NoopPort>(), table);
  };
  std::optional<EventLoopHandle> handle = boost::asio::co_spawn(context, start(), boost::asio::use_future).get();
  if (options.relay) {
    boost::asio::co_spawn(context, register_with_relay(parts->transport, own_key, *options.relay, handle->cancel_token),
                          boost::asio::detached);
  }
  say("ready");

  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "routes") {
      print_routes(table);
    } else if (command == "stop") {
      break;
    } else {
      say("unknown command");
    }
  }

  // Stop: cancel, wait for both loops, let go of the adapter, and make it anew.
  handle->cancel_token.cancel();
  if (!sink->wait_for_both_loops(std::chrono::seconds(10))) {
    say("loops did not end");
    return finish(1);
  }
  say("loops ended");
  const std::weak_ptr<AdapterManager> adapter = parts->device;
  handle.reset();
  parts.reset();
  // The loops and their abandoned reads let go of the adapter; it closes with its last holder.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!adapter.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!adapter.expired()) {
    say("adapter still held");
    return finish(1);
  }
  // The last holder closed the adapter before it let go: the name is free at once (one try).
  auto again = test_node::create_adapter(options.tun);
  if (!again) {
    say(fmt::format("adapter not created again: {}", again.error()));
    return finish(1);
  }
  say("adapter created again");
  return finish(0);
}

}  // namespace
}  // namespace vez

int main(int argc, char** argv) {
  auto options = vez::parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: vez_test_node --tun NAME --port PORT --secret HEX [--peer VPNIP,KEYHEX,ENDPOINT|-]... "
                         "[--hostname VPNIP,NAME]... [--relay ADDRESS:PORT] [--log-file PATH | --file-logger PATH]\n");
    return 2;
  }
  return vez::run(*options);
}
