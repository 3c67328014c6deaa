/*
 * Decides when an unheard peer may be punched again: at every call during the eager period, then
 * at growing gaps.
 */
#include "vez/runtime/punch_backoff.hpp"

#include <algorithm>
#include <unordered_set>

namespace vez {

bool PunchBackoff::due(VpnIp vpn_ip, std::optional<MonotonicInstant> listed, MonotonicInstant now) {
  auto found = peers_.find(vpn_ip);
  // A changed listing time means the peer was listed anew, so its eager period starts over.
  if (found == peers_.end() || found->second.listed != listed) {
    found = peers_.insert_or_assign(vpn_ip, Schedule{.listed = listed, .unheard_since = now, .next = now}).first;
  }
  Schedule& schedule = found->second;
  if (now < schedule.next) return false;
  if (now - schedule.unheard_since < timings_.eager_for) {
    schedule.gap = std::chrono::steady_clock::duration::zero();
  } else {
    // With a first gap of 10 s and a longest of 60 s, the gaps run 10, 20, 40, 60, 60; the clamp
    // lifts the initial zero to 10.
    schedule.gap = std::clamp(2 * schedule.gap, timings_.first_gap, timings_.longest_gap);
  }
  schedule.next = now + schedule.gap;
  return true;
}

void PunchBackoff::keep_only(const std::vector<VpnIp>& present) {
  const std::unordered_set<VpnIp> kept(present.begin(), present.end());
  std::erase_if(peers_, [&](const auto& entry) { return !kept.contains(entry.first); });
}

}  // namespace vez
