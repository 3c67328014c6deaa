// The network server's answers, as the HTTP client hands them over (status and body), and the
// request bodies the client writes. Input: a kind byte, then
//   kind 0, a join answer: the status (2 bytes), the body;
//   kind 1, a sync answer (the HTTP fallback's, applied as a full peer list): the status, the body;
//   kind 2, a refused request's body;
//   kind 3, texts for the request bodies (join, disconnect, heartbeat, sync, token refresh), one
//   per line.
// A body is JSON only when it is one strict JSON text (no byte-order mark, no NUL, nothing
// after the value, at most 64 levels deep). A join answer routes only peers it names properly, never this node; a full
// peer list leaves only the routes it names; a refusal reaches the user as one of the plain
// sentences; and every request body reads back as the texts it was written from.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_session.hpp"
#include "vez/base/outside_json.hpp"
#include "vez/base/utf8_text.hpp"
#include "vez/runtime/join_exchange.hpp"
#include "vez/runtime/reconcile_peers.hpp"
#include "vez/signaling/disconnect_request.hpp"
#include "vez/signaling/heartbeat_message.hpp"
#include "vez/signaling/join_request.hpp"
#include "vez/signaling/join_response.hpp"
#include "vez/signaling/server_json.hpp"
#include "vez/signaling/server_refusal.hpp"
#include "vez/signaling/sync_request.hpp"

using namespace vez;
using fuzz::check;
using json = nlohmann::json;

namespace {

constexpr std::string_view kGeneric = "A server error occurred. Please try again later.";

std::optional<json> strict_json(std::string_view body) {
  auto parsed = parse_server_json(body);
  if (!parsed) return std::nullopt;
  check(!body.starts_with("\xEF\xBB\xBF") && body.find('\0') == std::string_view::npos,
        "a body read as JSON has no byte-order mark and no NUL");
  // A lone surrogate's escape reads as U+001A, so one bad name doesn't spoil the whole answer.
  check(json::accept(replace_lone_surrogate_escapes(body)), "a body read as JSON is one JSON text");
  check(fuzz::json_nesting(body) <= kMaxOutsideJsonDepth, "a body read as JSON nests no deeper than outside JSON may");
  return std::move(*parsed);
}

void refusal(std::string_view body) {
  const std::string sentence = map_server_error(body);
  static const std::set<std::string, std::less<>> kSentences{
      std::string(kGeneric),
      "The network is currently full and cannot accept new devices.",
      "The specified network was not found. Please check the name and try again.",
      "This network name is already taken. Please choose a different name.",
      "Incorrect password. Please verify your credentials and try again.",
      "This device has been blocked from this network by the administrator."};
  const auto parsed = strict_json(body);
  const json* message = parsed && parsed->is_object() && parsed->contains("message") ? &(*parsed)["message"] : nullptr;
  if (message == nullptr || (!message->is_string() && !message->is_array())) {
    check(sentence == kGeneric, "a body without a message gives the general sentence");
  } else if (message->is_string()) {
    check(kSentences.contains(sentence) || sentence == "Server error: " + message->get<std::string>(),
          "a server text becomes a known sentence or is named as the server's");
  } else {
    check(sentence == kGeneric || sentence.starts_with("Validation error: "), "a list of texts is a validation error");
  }
}

void join_answer(unsigned status, std::string_view body) {
  if (status < 200 || status > 299) {
    if (status < 500 || status > 599) refusal(body);
    return;
  }
  const auto answer = strict_json(body);
  if (!answer) return;
  const JoinResponse response = read_join_response(*answer);
  if (!response.vpn_ip) return;
  const auto own_ip = VpnIp::parse(*response.vpn_ip);
  if (!own_ip) return;

  fuzz::FuzzSession session;
  const JoinExchange exchange{
      .url = "http://192.0.2.1:1/networks/join",
      .request = JoinRequest{.device_name = "fuzz-host", .network_name = "office", .password_hash = "pw",
                             .private_endpoint = "192.168.1.20:51820", .public_endpoint = "203.0.113.7:40000",
                             .public_key = session.own_key_text},
      .own_public_endpoint = *parse_socket_address("203.0.113.7:40000"),
      .relay_setting = std::string("none"),  // the node's own choice: no relay is resolved
      .routing_table = session.table,
      .packet_encryptor = session.encryptor,
      .state = session.state,
      .http = {},
  };
  fuzz::run_to_end(apply_join_response(exchange, response, *own_ip));

  std::set<VpnIp> named;
  if (answer->is_object() && answer->contains("peers") && (*answer)["peers"].is_array()) {
    for (const json& peer : (*answer)["peers"]) {
      if (auto ip = fuzz::announced_address(peer, session.own_key_text, true)) named.insert(*ip);
    }
  }
  for (const RouteEntry& route : session.table.list_routes()) {
    check(named.contains(route.vpn_ip), "only a peer the answer names properly is routed");
    check(route.public_key.size() == kPublicKeySize && route.endpoint.has_value(), "a route has a key and an endpoint");
  }
  check(copy_of(session.state.access_token) == response.access_token || !response.access_token,
        "the answer's access token is kept");
  check(!session.table.get_relay_endpoint(), "the node's own relay setting keeps the server's relay out");
  check(session.transport->sent.empty(), "the join's answer sends nothing by itself");
}

void sync_answer(unsigned status, std::string_view body) {
  if (status < 200 || status > 299) return;
  const auto answer = strict_json(body);
  if (!answer) return;
  const JoinResponse response = read_join_response(*answer);
  if (!response.peers) return;

  fuzz::FuzzSession session;
  static const KeyPair known = fuzz::fixed_key_pair(4);
  session.table.add_route(VpnIp({10, 0, 0, 50}), PeerId::generate(), known.public_key,
                          *parse_socket_address("192.0.2.50:51820"));
  fuzz::run_to_end(reconcile_peers(*response.peers, session.own_key_text, parse_socket_address("203.0.113.7:40000"),
                                   session.parts(), session.state.peer_names));
  std::set<VpnIp> named;
  for (const json& peer : (*answer)["peers"]) {
    if (auto ip = fuzz::announced_address(peer, session.own_key_text)) named.insert(*ip);
  }
  for (const RouteEntry& route : session.table.list_routes()) {
    check(named.contains(route.vpn_ip), "a full peer list leaves only the routes it names");
  }
  fuzz::check_only_punches(*session.transport);
}

void request_bodies(std::string_view texts) {
  std::vector<std::string_view> t = fuzz::split_lines(texts);
  t.resize(6);
  const JoinRequest join{std::string(t[0]), std::string(t[1]), std::string(t[2]),
                         std::string(t[3]), std::string(t[4]), std::string(t[5])};
  const auto check_body = [](const std::string& body, std::initializer_list<std::pair<const char*, std::string_view>> members) {
    const json parsed = json::parse(body, nullptr, false);
    check(parsed.is_object() && parsed.size() == members.size(), "a body is one object with its members");
    check(parsed.dump() == body, "a body is compact, its keys sorted");
    for (const auto& [key, value] : members) {
      check(parsed.contains(key) && parsed[key].is_string(), "every member is a text");
      if (is_valid_utf8(value)) check(parsed[key] == value, "a text travels unchanged");
    }
  };
  check_body(join_request_body(join), {{"deviceName", t[0]}, {"networkName", t[1]}, {"passwordHash", t[2]},
                                       {"privateEndpoint", t[3]}, {"publicEndpoint", t[4]}, {"publicKey", t[5]}});
  check_body(disconnect_request_body({std::string(t[0]), std::string(t[1]), std::string(t[2])}),
             {{"networkName", t[0]}, {"passwordHash", t[1]}, {"publicKey", t[2]}});
  check_body(heartbeat_message_text({std::string(t[0]), std::string(t[1])}),
             {{"privateEndpoint", t[0]}, {"publicEndpoint", t[1]}, {"type", "heartbeat"}});
  check_body(sync_request_body({std::string(t[0]), std::string(t[1]), std::string(t[2]), std::string(t[3]),
                                std::string(t[4])}),
             {{"accessToken", t[0]}, {"deviceName", t[1]}, {"privateEndpoint", t[2]}, {"publicEndpoint", t[3]},
              {"publicKey", t[4]}});
  check_body(refresh_token_request_body({std::string(t[0]), std::string(t[1])}),
             {{"publicKey", t[0]}, {"refreshToken", t[1]}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  const auto status_and_body = [&](auto handle) {
    if (rest.size() < 2) return;
    handle(static_cast<unsigned>(static_cast<std::uint8_t>(rest[0]) << 8 | static_cast<std::uint8_t>(rest[1])) % 600,
           rest.substr(2));
  };
  switch (data[0] % 4) {
    case 0: status_and_body(join_answer); break;
    case 1: status_and_body(sync_answer); break;
    case 2: refusal(rest); break;
    case 3: request_bodies(rest); break;
  }
  return 0;
}
