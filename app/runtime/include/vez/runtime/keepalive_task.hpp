#pragma once
// The keepalive and hole-punching task of a session: every 2 seconds it walks the routes.
//
// A peer heard from (directly or through the relay) within the last 15 seconds, in whole seconds,
// is "recent": it gets one keepalive every fifth cycle (cycles 5, 10, ...), straight to its
// endpoint while it is directly active, else through the relay when one is known, else to its
// endpoint. Any other peer gets the aggressive punch on every cycle, in this order: its endpoint,
// the broadcast address on its port, the 30 neighbouring ports of port_prediction_offsets (a port
// that wraps to 0 is skipped), and the relay when one is known: up to 33 datagrams. A peer unheard
// for long is punched less and less often, until it is heard or listed again (punch_backoff.hpp).
// Routes without an endpoint are skipped. Every datagram is the sealed punch payload, sent one after the other;
// send results are dropped.
//
// The task ends when its session is gone (see own_session.hpp), at the latest one pause after the
// stop. "Recent" is measured on the routing table's clock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "vez/async/task.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/domain/monotonic_clock.hpp"
#include "vez/runtime/own_session.hpp"
#include "vez/runtime/punch_backoff.hpp"

namespace vez {

inline constexpr std::chrono::seconds keepalive_pause{2};

struct KeepaliveTimings {
  // Before every cycle, counted from the end of the previous cycle's last send.
  std::chrono::steady_clock::duration pause = keepalive_pause;
  std::chrono::seconds recent_contact_window{15};
  std::uint64_t scheduled_keepalive_every = 5;
  PunchBackoffTimings backoff;
};

// One route as a cycle sees it.
struct KeepalivePeer {
  Endpoint endpoint;
  bool recent = false;  // heard from within the recent-contact window
  bool direct = false;  // directly active (the routing table's 30-second window)
};

// Whether a peer last heard from at `last_seen` is still recent at `now`: less than `window`
// has passed, counted in whole seconds (an instant in the future counts as just now).
bool heard_recently(const std::optional<MonotonicInstant>& last_seen, MonotonicInstant now, std::chrono::seconds window);

// Where cycle number `cycle` (the first is 1) sends the punch payload for one peer, in order.
std::vector<Endpoint> keepalive_destinations(std::uint64_t cycle, const KeepalivePeer& peer,
                                             const std::optional<Endpoint>& relay, const KeepaliveTimings& timings = {});

Task<void> keepalive_task(OwnSession session, KeepaliveTimings timings = {});

// Spawns the task on a strand of its own over `executor` (task name "keepalive").
void start_keepalive_task(const boost::asio::any_io_executor& executor, OwnSession session,
                          KeepaliveTimings timings = {});

}  // namespace vez
