// The network server's events on the signaling WebSocket: every type, unknown types, members of
// the wrong type. Input: one text message per line, applied to a session one after the other as
// the signaling session applies them.
//
// A message is an event only when it is one strict JSON text (no NUL, at most 64 levels deep) with
// a known "type"; a departed peer
// loses its route (by address, or every route of its key); an announced peer is routed only when
// the message names it properly, never this node; a full list leaves only the routes it names;
// "blocked" ends the session; whatever arrives, only sealed punches go out.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <variant>

#include "fuzz_session.hpp"
#include "vez/base/outside_json.hpp"
#include "vez/runtime/punch_peer.hpp"
#include "vez/runtime/reconcile_peers.hpp"
#include "vez/signaling/server_event.hpp"
#include "vez/signaling/server_json.hpp"

using namespace vez;
using fuzz::check;
using json = nlohmann::json;

namespace {

const std::set<std::string, std::less<>> kTypes{"blocked", "peer_left", "peer_joined", "peer_updated",
                                                "peers_sync", "connected", "heartbeat_ack"};

// One message; false once the session has ended.
bool apply(std::string_view message, fuzz::FuzzSession& session) {
  const std::optional<ServerEvent> event = parse_server_event(message);
  const auto parsed = parse_server_json(message);
  if (!event) {
    check(!parsed || !parsed->is_object() || !parsed->contains("type") || !(*parsed)["type"].is_string() ||
              !kTypes.contains((*parsed)["type"].get<std::string>()) || (*parsed)["type"] == "peers_sync",
          "a message with a known type is an event");
    return true;
  }
  check(parsed && parsed->is_object() && message.find('\0') == std::string_view::npos,
        "an event is one strict JSON object");
  check(fuzz::json_nesting(message) <= kMaxOutsideJsonDepth, "an event nests no deeper than outside JSON may");
  check(kTypes.contains(fuzz::text_member(*parsed, "type")), "an event has a known type");
  if (const auto* blocked = std::get_if<DeviceBlocked>(&*event)) {
    const auto given = parsed->find("message");
    check(blocked->reason == (given != parsed->end() && given->is_string() ? given->get<std::string>()
                                                                           : std::string(kDefaultBlockReason)),
          "a block carries the server's reason, or the default one");
    return false;
  }
  if (const auto* left = std::get_if<PeerLeft>(&*event)) {
    RoutingTable table = session.table;
    if (left->vpn_ip) {
      table.remove_route(*left->vpn_ip);
      check(!table.get_peer_id(*left->vpn_ip), "a departed address has no route");
    } else if (left->public_key) {
      for (const RouteEntry& route : table.list_routes()) {
        if (encode_base64(route.public_key) == *left->public_key) table.remove_route(route.vpn_ip);
      }
      for (const RouteEntry& route : table.list_routes()) {
        check(encode_base64(route.public_key) != *left->public_key, "a departed key has no route");
      }
    }
    return true;
  }
  if (const auto* announced = std::get_if<PeerAnnounced>(&*event)) {
    const json& peer = parsed->contains("peer") ? (*parsed)["peer"] : *parsed;
    const auto reported = fuzz::run_to_end(punch_peer(announced->peer, session.own_key_text,
                                                      parse_socket_address("203.0.113.7:40000"), session.table,
                                                      session.encryptor, session.send_use_case,
                                                      session.state.peer_names));
    // Entries that can't be a peer (a short key, an address outside the network, ...) are skipped
    // too, so a filed peer is one the message names properly, not every such one.
    if (reported) {
      check(reported == fuzz::announced_address(peer, session.own_key_text),
            "an announced peer is filed only when the message names it properly");
    }
    if (reported) check(session.table.get_peer_id(*reported).has_value(), "a filed peer is routed");
    return true;
  }
  if (const auto* sync = std::get_if<PeersSync>(&*event)) {
    const json& peers = (*parsed)["peers"];
    check(peers.is_array() && sync->peers.size() == peers.size(), "a full list is a list, read element by element");
    fuzz::run_to_end(reconcile_peers(sync->peers, session.own_key_text, parse_socket_address("203.0.113.7:40000"),
                                     session.parts(), session.state.peer_names));
    std::set<VpnIp> named;
    for (const json& p : peers) {
      if (auto ip = fuzz::announced_address(p, session.own_key_text)) named.insert(*ip);
    }
    for (const RouteEntry& route : session.table.list_routes()) {
      check(named.contains(route.vpn_ip), "a full list leaves only the routes it names");
    }
    return true;
  }
  const auto& ack = std::get<Acknowledgement>(*event);
  check(ack.text == message, "an acknowledgement carries the message as received");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzSession session;
  static const KeyPair known = fuzz::fixed_key_pair(4);
  session.table.add_route(VpnIp({10, 0, 0, 50}), PeerId::generate(), known.public_key,
                          *parse_socket_address("192.0.2.50:51820"));
  for (const std::string_view message : fuzz::split_lines(fuzz::as_text(data, size))) {
    if (!apply(message, session)) break;
  }
  fuzz::check_only_punches(*session.transport);
  check(!session.encryptor->key_store().find_by_public_key(session.own.public_key), "this node never files itself");
  return 0;
}
