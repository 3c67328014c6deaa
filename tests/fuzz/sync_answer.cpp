// The peer synchronisation command against a network server that answers whatever the input says:
// the sync's answer, a refused token and the refresh's answer, or the join's answer while no token
// is held. The server is a plain HTTP server of the harness's own on 127.0.0.2, on this thread;
// the session behind the command has no adapter and its punches stay in a recording transport.
//
// Input: a flag byte (bit 0: an access token is held; bit 1: a refresh token is held; bit 2: a
// route is there before), then up to three answers in the order of the requests, each a status
// (2 bytes), a body length (2 bytes) and the body. A request with no answer left finds the
// connection closed.
//
// A command that fails changes neither the session's routes nor the stored record, and answers
// one of its sentences; one that succeeds keeps exactly the routes of the peers the answer lists
// (and answers them, this device last); no request ever carries a header the client did not mean
// to send, whatever the server put into a token.
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz_session.hpp"
#include "vez/base/file_io.hpp"
#include "vez/commands/sync_peers.hpp"
#include "vez/config/config_file.hpp"
#include "vez/config/load_config.hpp"

using namespace vez;
using fuzz::check;
using json = nlohmann::json;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const bool kEnvironment = [] {
  ::setenv("COMPUTERNAME", "fuzz-host", 1);  // no "hostname" program is run
  return true;
}();

struct Answer {
  unsigned status = 0;
  std::string body;
};

// The harness's network server: one connection per request, answered in turn.
class Server {
 public:
  Server() : acceptor_(context, tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0)) {}

  std::string url() const { return fmt::format("http://127.0.0.2:{}", acceptor_.local_endpoint().port()); }

  void serve(std::vector<Answer> answers) {
    answers_ = std::move(answers);
    requests.clear();
    stopped_ = false;
    asio::co_spawn(context, run(), asio::detached);
  }
  // Ends the serving once the connection under way (if any) is done.
  void stop() {
    stopped_ = true;
    acceptor_.cancel();
  }

  asio::io_context context;
  std::vector<std::string> requests;  // each request's head

 private:
  asio::awaitable<void> run() {
    for (std::size_t next = 0; !stopped_; ++next) {
      auto [accepted, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (accepted) co_return;
      std::string head;
      auto [read, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                                      asio::as_tuple(asio::use_awaitable));
      if (read) continue;
      requests.push_back(head.substr(0, n));
      if (next >= answers_.size()) continue;  // closed without an answer
      const Answer& answer = answers_[next];
      const std::string response =
          fmt::format("HTTP/1.1 {} Fuzz\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                      answer.status, answer.body.size()) + answer.body;
      (void)co_await asio::async_write(socket, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
      // The client reads the answer whole and closes first.
      char rest[512];
      for (;;) {
        auto [error, got] = co_await socket.async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
        if (error) break;
      }
    }
  }

  tcp::acceptor acceptor_;
  std::vector<Answer> answers_;
  bool stopped_ = false;
};

// Only the headers the client sends, each on its own line.
void check_request_head(std::string_view head) {
  static const std::set<std::string, std::less<>> kNames{"host", "content-type", "authorization", "content-length",
                                                         "connection", "user-agent"};
  const auto lines = fuzz::split_lines(head);
  check(!lines.empty() && lines[0].starts_with("POST /networks/"), "a request is a POST to the server's API");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    check(line.ends_with('\r'), "every header line ends with CR LF");
    line.remove_suffix(1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    check(colon != std::string_view::npos, "every header line is a header");
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    check(kNames.contains(name), "no header the client did not mean to send");
    check(line.find('\r') == std::string_view::npos, "no carriage return inside a header");
  }
}

std::vector<Answer> read_answers(std::span<const std::uint8_t> input) {
  std::vector<Answer> answers;
  while (input.size() >= 4 && answers.size() < 3) {
    const unsigned status = 100 + static_cast<unsigned>(input[0] << 8 | input[1]) % 500;
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(input[2] << 8 | input[3]), input.size() - 4);
    answers.push_back({status, std::string(reinterpret_cast<const char*>(input.data()) + 4, length)});
    input = input.subspan(4 + length);
  }
  return answers;
}

std::optional<std::string> stored_bytes(const std::filesystem::path& path) {
  auto content = read_regular_file(path);
  if (!content) return std::nullopt;
  return *content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kEnvironment;
  if (size == 0) return 0;
  static Server server;
  const std::vector<Answer> answers = read_answers(std::span(data + 1, size - 1));

  fuzz::FuzzSession session;
  const AppState state = AppState::in_folder(fuzz::fresh_folder("sync"));
  NodeConfig record = fresh_node_config();
  record.public_key = session.own.public_key;
  record.network_name = "office";
  record.network_password = "pw";
  record.signaling_server_url = server.url();
  check(save_config_file(state.config_path, record).has_value(), "the record is stored");
  if ((data[0] & 1) != 0) replace(state.access_token, std::optional<std::string>("tok-1"));
  if ((data[0] & 2) != 0) replace(state.refresh_token, std::optional<std::string>("ref-1"));
  static const KeyPair known = fuzz::fixed_key_pair(4);
  if ((data[0] & 4) != 0) {
    session.table.add_route(VpnIp({10, 0, 0, 50}), PeerId::generate(), known.public_key,
                            *parse_socket_address("192.0.2.50:51820"));
  }
  {
    std::lock_guard guard(state.runtime->lock);
    state.runtime->value.emplace(RunningSession{
        EventLoopHandle(CancellationToken(), RetainedPorts{}, RetainedDevice{}, session.table, session.transport,
                        session.send_use_case),
        session.encryptor, nullptr});
  }
  const std::optional<std::string> record_before = stored_bytes(state.config_path);
  const std::vector<RouteEntry> routes_before = session.table.list_routes();

  HttpClientOptions options;
  options.limits = TimeLimits{std::chrono::seconds(5), std::chrono::seconds(5)};
  server.serve(answers);
  std::optional<CommandResult> result;
  asio::co_spawn(server.context, sync_peers(state, options), [&](std::exception_ptr error, CommandResult r) {
    check(!error, "the command ends without an exception");
    result = std::move(r);
    server.stop();
  });
  server.context.restart();
  server.context.run();
  check(result.has_value(), "the command answers");
  for (const std::string& head : server.requests) check_request_head(head);

  if (!*result) {
    check(!result->error().empty(), "a failure answers a sentence");
    check(session.table.list_routes() == routes_before, "a failed sync leaves the routes as they were");
    check(stored_bytes(state.config_path) == record_before, "a failed sync leaves the stored record as it was");
    fuzz::check_only_punches(*session.transport);
    return 0;
  }

  // The answer the sync applied is the last one served.
  check(!server.requests.empty() && server.requests.size() <= answers.size(), "a success comes from an answer");
  const json applied = json::parse(answers[server.requests.size() - 1].body, nullptr, false);
  std::set<VpnIp> listed;
  for (const json& peer : applied["peers"]) {
    const std::string key = fuzz::text_member(peer, "publicKey");
    const auto ip = VpnIp::parse(fuzz::text_member(peer, "vpnIp"));
    if (key != session.own_key_text && ip && parse_socket_address(fuzz::text_member(peer, "publicEndpoint"))) {
      listed.insert(*ip);
    }
  }
  const auto routes = session.table.list_routes();
  for (const RouteEntry& route : routes) check(listed.contains(route.vpn_ip), "only listed peers keep a route");
  check((*result)->is_array(), "the answer is the peer list");
  const std::size_t self = applied.contains("vpnIp") && applied["vpnIp"].is_string() ? 1 : 0;
  check((*result)->size() == routes.size() + self, "one entry per route, and this device when it has an address");
  if (self == 1) check((*result)->back()["isSelf"] == true, "this device comes last");
  fuzz::check_only_punches(*session.transport);
  return 0;
}
