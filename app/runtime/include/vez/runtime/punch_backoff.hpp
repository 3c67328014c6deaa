#pragma once
// How often the keepalive task punches a peer it does not hear from. At first on every cycle, as
// long as `eager_for`; then with gaps that double from `first_gap` up to `longest_gap`, so a peer
// that is gone (killed without a disconnect while the server still lists it) costs a few punches a
// minute instead of a full punch every cycle. The schedule starts afresh, with a punch at once,
// when the peer is heard (`heard`) or the server lists it again (its listing instant changes).
#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vez/domain/monotonic_clock.hpp"
#include "vez/domain/vpn_ip.hpp"

namespace vez {

struct PunchBackoffTimings {
  std::chrono::steady_clock::duration eager_for = std::chrono::seconds(16);
  std::chrono::steady_clock::duration first_gap = std::chrono::seconds(4);
  std::chrono::steady_clock::duration longest_gap = std::chrono::seconds(32);
};

class PunchBackoff {
 public:
  explicit PunchBackoff(PunchBackoffTimings timings = {}) : timings_(timings) {}

  // Whether the unheard peer of `vpn_ip` is punched now; `listed` is when the server last listed
  // it. A punch that is due is counted as made.
  bool due(VpnIp vpn_ip, std::optional<MonotonicInstant> listed, MonotonicInstant now);
  // The peer was heard: its next silence starts with eager punching again.
  void heard(VpnIp vpn_ip) { peers_.erase(vpn_ip); }
  // Forgets every peer but those of `present` (the routes of the cycle).
  void keep_only(const std::vector<VpnIp>& present);

  std::size_t tracked() const { return peers_.size(); }

 private:
  struct Schedule {
    std::optional<MonotonicInstant> listed;
    MonotonicInstant unheard_since;
    MonotonicInstant next;
    std::chrono::steady_clock::duration gap{0};
  };

  PunchBackoffTimings timings_;
  std::unordered_map<VpnIp, Schedule> peers_;
};

}  // namespace vez
