/*
 * Turns the server's peer entries into host names, encryption handshakes and routes. Both list
 * functions pass each entry through the duplicate check and then file_server_peer, which validates
 * it, files its name and route and may punch towards it. PeerFiling carries the differences
 * between callers, such as which fields are required and whether a known peer keeps its id.
 * reconcile_server_peers also collects the addresses that were filed and removes the routes left
 * out, while file_server_peers removes nothing itself.
 */
#include "vez/runtime/file_server_peer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

#include "vez/base/base64.hpp"
#include "vez/base/utf8_text.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"
#include "vez/runtime/endpoint_policy.hpp"
#include "vez/runtime/hole_punch.hpp"

namespace vez {
namespace {

// Lock order: peer_names, then the routing table's host names.
void file_name(const ServerPeer& peer, const PeerFilingSession& session) {
  if (!peer.device_name) return;
  std::lock_guard names(session.peer_names->lock);
  // The name is kept under the address text as the server sent it, even when that does not parse;
  // the host name below needs a parsed address.
  session.peer_names->value.insert_or_assign(peer.vpn_ip.value_or(std::string()), *peer.device_name);
  if (peer.parsed_vpn_ip) {
    RoutingTable table = session.routing_table;  // a handle on the session's table
    table.register_hostname(*peer.parsed_vpn_ip, *peer.device_name);
  }
}

// The route of a known address keeps its PeerId, and the endpoint policy decides whether `chosen`
// replaces it; a new address gets a new id and its route.
PeerId file_route(RoutingTable& table, PacketEncryptor& encryptor, VpnIp vpn_ip, std::span<const std::uint8_t> key,
                  const Endpoint& chosen) {
  // Looked up by address, not by a walk over a copy of every route: a full peer list of a large
  // network would otherwise take time in the square of its length.
  std::optional<PeerId> peer_id = table.get_peer_id(vpn_ip);
  // An unknown address has no current endpoint, which makes should_update_endpoint answer true, so
  // a new id always goes on to add_route.
  const std::optional<Endpoint> current = peer_id ? table.get_endpoint(vpn_ip) : std::nullopt;
  if (!peer_id) peer_id = PeerId::generate();
  // Asked before add_route, so the decision rests on the route as it stood before this entry.
  const bool update = should_update_endpoint(current, chosen, table.get_last_seen(vpn_ip), *table.clock());
  (void)encryptor.perform_handshake(*peer_id, key);
  if (update) {
    table.add_route(vpn_ip, *peer_id, key, chosen);
  } else {
    table.mark_listed(vpn_ip);  // listed again: punching starts afresh, and a full list keeps it
  }
  return *peer_id;
}

bool is_text(std::string_view name) {
  if (!is_valid_utf8(name)) return false;
  // The cast matters where char is signed: bytes from 0x80 up, which UTF-8 uses for non-ASCII
  // letters, would otherwise be negative and be taken for control characters.
  return std::ranges::none_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

void log_skipped(const ServerPeer& peer, std::string_view why) {
  log::warn(log::kClientTarget, "Skipped the server's peer entry {}: {}", peer.vpn_ip.value_or(std::string("(no vpnIp)")),
            why);
}

}  // namespace

// Answers the reason to log, or nothing. Nothing does not mean that the entry can be filed: the
// own entry and one without a parsed address also get it, and file_server_peer drops those without
// a warning.
std::optional<std::string> unusable_peer_entry(const ServerPeer& peer, const PeerFilingSession& session) {
  if (peer.device_name && !is_text(*peer.device_name)) return "its device name is not valid text";
  // Must come before the address checks, as the own entry normally carries this device's address
  // and would be logged as a conflict.
  if (peer.public_key && *peer.public_key == session.own_public_key) return std::nullopt;  // the own entry
  if (!peer.parsed_vpn_ip) return std::nullopt;  // skipped quietly, as every malformed entry
  const VpnIp vpn_ip = *peer.parsed_vpn_ip;
  const std::uint32_t address = vpn_ip.to_uint();
  if (session.own_vpn_ip && vpn_ip == *session.own_vpn_ip) return "it has this device's own VPN address";
  const std::uint32_t first = address >> 24;
  if (address == 0 || address == 0xffffffffu || first == 127 || (first >= 224 && first <= 239)) {
    return "its VPN address is not a unicast address";
  }
  if (session.own_vpn_ip) {
    constexpr std::uint32_t kNetworkMask = 0xffffff00u;  // the adapter's /24
    if ((address & kNetworkMask) != (session.own_vpn_ip->to_uint() & kNetworkMask)) {
      return "its VPN address is outside this network";
    }
    if ((address & ~kNetworkMask) == 0 || (address & ~kNetworkMask) == 0xff) {
      return "its VPN address is the network's own or broadcast address";
    }
  }
  if (peer.public_key && !peer.public_key->empty()) {
    const auto decoded = decode_base64(*peer.public_key);
    // Text that does not decode gives no reason here; file_server_peer ends at its own decoding of
    // the key instead.
    if (decoded && decoded->size() != kPublicKeySize) return "its key is not 32 bytes";
  }
  return std::nullopt;
}

// Answers the address that counts as listed, which keeps its route in a reconciliation. With
// listed_before_key that can be an address whose key was unusable and for which no route was filed
// now.
Task<std::optional<VpnIp>> file_server_peer(const ServerPeer& peer, const PeerFilingSession& session,
                                            const PeerFiling& filing) {
  if (filing.needs_every_member && (!peer.public_key || !peer.vpn_ip || !peer.public_endpoint)) co_return std::nullopt;
  if (const auto why = unusable_peer_entry(peer, session)) {
    log_skipped(peer, *why);
    co_return std::nullopt;
  }
  // Names filed here stay even if a later check drops the entry; otherwise the name waits until
  // the key text and addresses have passed.
  if (filing.name_before_checks) file_name(peer, session);

  const std::string key_text = peer.public_key.value_or(std::string());
  if (filing.empty_key == EmptyKey::skips_entry && key_text.empty()) co_return std::nullopt;
  if (key_text == session.own_public_key) co_return std::nullopt;  // this device itself
  if (!peer.parsed_vpn_ip || !peer.parsed_public_endpoint) co_return std::nullopt;
  const VpnIp vpn_ip = *peer.parsed_vpn_ip;

  if (!filing.name_before_checks) file_name(peer, session);
  // From here on a key that cannot be used answers this value, so the caller's filing decides
  // whether such a peer's existing route survives.
  const std::optional<VpnIp> listed = filing.listed_before_key ? std::optional(vpn_ip) : std::nullopt;

  const Endpoint chosen =
      choose_peer_endpoint(*peer.parsed_public_endpoint, peer.parsed_private_endpoint, session.own_public_endpoint);

  const auto decoded = decode_base64(key_text);
  if (!decoded) co_return listed;
  if (filing.empty_key == EmptyKey::files_name_only && decoded->empty()) co_return listed;
  std::array<std::uint8_t, kPublicKeySize> key{};
  // A key that is not empty has been held to 32 bytes by unusable_peer_entry, so min never cuts
  // one short.
  std::copy_n(decoded->begin(), std::min(decoded->size(), key.size()), key.begin());

  RoutingTable table = session.routing_table;  // a handle on the session's table
  PeerId peer_id;
  // With fresh_id the peer gets a new id and the chosen endpoint outright; the endpoint policy is
  // not asked.
  if (filing.fresh_id) {
    peer_id = PeerId::generate();
    (void)session.packet_encryptor->perform_handshake(peer_id, key);
    table.add_route(vpn_ip, peer_id, key, chosen);
  } else {
    peer_id = file_route(table, *session.packet_encryptor, vpn_ip, key, chosen);
  }

  // Without a punch line or a sender the entry is only filed, as during the join, which sends its
  // punches later.
  if (filing.punch_line.empty() || !session.sender) co_return vpn_ip;
  const std::shared_ptr<const SendPacketUseCase> send_use_case = session.sender();
  if (!send_use_case) co_return vpn_ip;  // the session stopped meanwhile
  log::info(log::kClientTarget, "{} to peer {:?} at UDP {}", filing.punch_line, peer_id, format_socket_address(chosen));
  (void)co_await send_use_case->execute(peer_id, punch_payload, chosen);
  (void)co_await send_use_case->execute(peer_id, punch_payload, broadcast_destination(chosen));
  co_return vpn_ip;
}

void drop_unlisted_routes(RoutingTable routing_table, const std::set<VpnIp>& listed, std::uint64_t began_at) {
  (void)routing_table.remove_unlisted(listed, began_at);
}

namespace {

// Whether the entry repeats an address of the list's earlier entries (then it is logged); the
// entry's address joins them either way.
bool repeats_an_address(const ServerPeer& peer, std::set<VpnIp>& earlier) {
  // Entries without a parsed address never count as repeats of one another.
  if (!peer.parsed_vpn_ip) return false;
  if (earlier.contains(*peer.parsed_vpn_ip)) {
    log_skipped(peer, "an earlier entry has its VPN address");
    return true;
  }
  // Recorded before the entry is validated, so the first entry decides for its address: if it is
  // refused, a later one with the same address is still skipped.
  earlier.insert(*peer.parsed_vpn_ip);
  return false;
}

}  // namespace

Task<void> reconcile_server_peers(const std::vector<ServerPeer>& peers, const PeerFilingSession& session,
                                  const PeerFiling& filing, std::optional<std::uint64_t> began_at) {
  // A caller that fetched the list passes the generation from before its request; otherwise the
  // count starts here, before the first entry is filed. Reading it after the loop would lose track
  // of routes added during the awaits.
  const std::uint64_t began = began_at.value_or(session.routing_table.generation());
  std::set<VpnIp> listed;
  std::set<VpnIp> earlier;
  for (const ServerPeer& peer : peers) {
    if (repeats_an_address(peer, earlier)) continue;
    // An entry that answers no address is not listed, so an older route to it can be removed
    // below.
    if (const std::optional<VpnIp> address = co_await file_server_peer(peer, session, filing)) listed.insert(*address);
  }
  drop_unlisted_routes(session.routing_table, listed, began);
}

Task<void> file_server_peers(const std::vector<ServerPeer>& peers, const PeerFilingSession& session,
                             const PeerFiling& filing) {
  std::set<VpnIp> earlier;
  for (const ServerPeer& peer : peers) {
    if (repeats_an_address(peer, earlier)) continue;
    (void)co_await file_server_peer(peer, session, filing);
  }
}

}  // namespace vez
