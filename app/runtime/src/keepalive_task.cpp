/*
 * Keeps UDP paths to listed peers open for as long as the own session runs. Each cycle waits,
 * takes the session's parts afresh, lists the routes and sends a punch payload for those with an
 * endpoint. Recently heard peers get a sparse scheduled keepalive to one address, while silent
 * ones get a burst at several candidate addresses, spaced out by the backoff. The cycle counter
 * and the backoff live in the coroutine, so a restarted task begins with fresh schedules.
 */
#include "vez/runtime/keepalive_task.hpp"

#include <boost/asio/strand.hpp>

#include <string_view>
#include <utility>

#include "vez/async/spawn.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"
#include "vez/runtime/hole_punch.hpp"

namespace vez {

// A peer never seen is not recent, while a sighting at or after now is. With a 25 second window,
// 24.9 seconds of silence truncates to 24 and still counts, but exactly 25 does not.
bool heard_recently(const std::optional<MonotonicInstant>& last_seen, MonotonicInstant now, std::chrono::seconds window) {
  if (!last_seen) return false;
  if (*last_seen >= now) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last_seen) < window;
}

std::vector<Endpoint> keepalive_destinations(std::uint64_t cycle, const KeepalivePeer& peer,
                                             const std::optional<Endpoint>& relay, const KeepaliveTimings& timings) {
  std::vector<Endpoint> out;
  if (peer.recent) {
    // Zero is treated as one, since the modulo below would otherwise divide by zero. With a value
    // of 3, recent peers are served on cycles 3, 6 and 9 and get an empty list in between.
    const std::uint64_t every = timings.scheduled_keepalive_every == 0 ? 1 : timings.scheduled_keepalive_every;
    if (cycle % every != 0) return out;
    // The relay is chosen only when the peer has no active direct path and a relay is known.
    out.push_back(!peer.direct && relay ? *relay : peer.endpoint);
    return out;
  }
  out.reserve(3 + port_prediction_offsets.size());
  out.push_back(peer.endpoint);
  out.push_back(broadcast_destination(peer.endpoint));
  for (const std::int32_t offset : port_prediction_offsets) {
    // An offset that yields no port is skipped, so the burst can be shorter than the reserved
    // size.
    if (const auto port = predicted_port(peer.endpoint.port(), offset)) out.emplace_back(peer.endpoint.address(), *port);
  }
  if (relay) out.push_back(*relay);
  return out;
}

namespace {

void log_cycle_sends(const RouteEntry& route, const KeepalivePeer& peer, const std::optional<Endpoint>& relay) {
  if (!log::enabled(log::Level::Debug)) return;
  const std::string endpoint = format_socket_address(peer.endpoint);
  if (peer.recent) {
    if (peer.direct) {
      log::debug(log::kClientTarget, "Sending scheduled UDP keepalive to connected peer {} directly at {}", route.peer_id.diagnostic(),
                 endpoint);
    } else if (relay) {
      log::debug(log::kClientTarget, "Sending scheduled UDP keepalive to connected peer {} via relay at {}",
                 route.peer_id.diagnostic(), format_socket_address(*relay));
    }
    return;
  }
  log::debug(log::kClientTarget, "Sending aggressive NAT hole-punch to peer {} at {}", route.peer_id.diagnostic(), endpoint);
  if (relay) {
    log::debug(log::kClientTarget, "Sending aggressive NAT keepalive to peer {} via relay at {}", route.peer_id.diagnostic(),
               format_socket_address(*relay));
  }
}

}  // namespace

Task<void> keepalive_task(OwnSession session, KeepaliveTimings timings) {
  std::uint64_t cycle = 0;
  PunchBackoff backoff(timings.backoff);
  std::vector<VpnIp> present;
  for (;;) {
    if (!co_await session.pause(timings.pause)) co_return;
    ++cycle;
    std::optional<SessionParts> parts = session.parts();
    if (!parts) co_return;
    const RoutingTable& table = parts->routing_table;
    const MonotonicClock& clock = *table.clock();

    const std::vector<RouteEntry> routes = table.list_routes();
    present.clear();
    for (const RouteEntry& route : routes) present.push_back(route.vpn_ip);
    // Drops the schedules of peers that left the table, which would otherwise pile up as peers
    // come and go.
    backoff.keep_only(present);
    for (const RouteEntry& route : routes) {
      if (!route.endpoint) continue;
      // Taken per route, since the awaited sends to earlier peers may have used up time.
      const MonotonicInstant now = clock.now();
      const KeepalivePeer peer{
          .endpoint = *route.endpoint,
          .recent = heard_recently(table.get_last_seen(route.vpn_ip), now, timings.recent_contact_window),
          .direct = table.is_direct_active(route.peer_id),
      };
      if (peer.recent) {
        backoff.heard(route.vpn_ip);
      } else if (!backoff.due(route.vpn_ip, table.get_listed_at(route.vpn_ip), now)) {
        continue;
      }
      // Read once per peer, as the cycle reaches it.
      const std::optional<Endpoint> relay = table.get_relay_endpoint();
      const std::vector<Endpoint> destinations = keepalive_destinations(cycle, peer, relay, timings);
      if (destinations.empty()) continue;
      log_cycle_sends(route, peer, relay);
      for (const Endpoint& destination : destinations) {
        (void)co_await parts->send_use_case->execute(route.peer_id, punch_payload, destination);
      }
    }
  }
}

void start_keepalive_task(const boost::asio::any_io_executor& executor, OwnSession session, KeepaliveTimings timings) {
  spawn_task(boost::asio::make_strand(executor), keepalive_task(std::move(session), timings), "keepalive");
}

}  // namespace vez
