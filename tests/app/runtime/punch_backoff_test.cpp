/*
 * Drives the punch schedule with made-up instants, so minutes of back-off are checked without
 * waiting. Each call to due() passes the peer, the instant the server listed it and the current
 * instant; a true answer counts as a punch and moves that peer's next one. The schedule builds up
 * over calls, so the tests ask in rising time order. Hearing from the peer, a new listing instant
 * or being dropped by keep_only() starts it afresh.
 */
#include "vez/runtime/punch_backoff.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <vector>

namespace vez {
namespace {

using namespace std::chrono_literals;

// A peer never heard, asked every 2 s (the keepalive task's cycle) for two minutes: when it is
// punched.
std::vector<int> punched_seconds(PunchBackoff& backoff, VpnIp vpn_ip, MonotonicInstant start, int until_s = 120) {
  std::vector<int> at;
  for (int s = 0; s <= until_s; s += 2) {
    if (backoff.due(vpn_ip, start, start + std::chrono::seconds(s))) at.push_back(s);
  }
  return at;
}

TEST(PunchBackoff, EagerAtFirstThenDoublingGapsUpToTheLongest) {
  PunchBackoff backoff;
  const MonotonicInstant start = MonotonicInstant{} + 1h;
  // After 16 the gaps add up as 20, 28, 44, 76 and 108; the next punch would fall at 140, past the
  // end.
  const std::vector<int> expected{0, 2, 4, 6, 8, 10, 12, 14,  // every cycle for 16 s
                                  16, 20, 28, 44, 76, 108};   // then gaps of 4, 8, 16 and 32 s
  EXPECT_EQ(punched_seconds(backoff, *VpnIp::parse("10.77.0.3"), start), expected);
}

TEST(PunchBackoff, HeardOrListedAgainStartsAfresh) {
  struct Case {
    const char* name;
    bool heard;     // at 60 s the peer is heard from, or
    bool relisted;  // the server lists it again
    std::vector<int> expected_after;  // punches from 60 s on
  };
  const std::array<Case, 3> cases{{
      {"nothing happens: the back-off goes on", false, false, {76, 108}},
      {"heard: eager again at once", true, false, {60, 62, 64, 66, 68, 70, 72, 74, 76, 80, 88, 104}},
      {"listed again: eager again at once", false, true, {60, 62, 64, 66, 68, 70, 72, 74, 76, 80, 88, 104}},
  }};
  const VpnIp peer = *VpnIp::parse("10.77.0.3");
  const MonotonicInstant start = MonotonicInstant{} + 1h;
  for (const Case& c : cases) {
    PunchBackoff backoff;
    std::optional<MonotonicInstant> listed = start;
    // Only builds up the schedule: the last punch here is at 44, so the next is due at 76.
    for (int s = 0; s < 60; s += 2) (void)backoff.due(peer, listed, start + std::chrono::seconds(s));
    if (c.heard) backoff.heard(peer);
    // The later instant alone restarts the schedule; no method is called for it.
    if (c.relisted) listed = start + 60s;
    std::vector<int> after;
    for (int s = 60; s <= 120; s += 2) {
      if (backoff.due(peer, listed, start + std::chrono::seconds(s))) after.push_back(s);
    }
    EXPECT_EQ(after, c.expected_after) << c.name;
  }
}

TEST(PunchBackoff, PeersHaveSchedulesOfTheirOwnAndGoneOnesAreForgotten) {
  PunchBackoff backoff;
  const MonotonicInstant start = MonotonicInstant{} + 1h;
  const VpnIp a = *VpnIp::parse("10.77.0.3");
  const VpnIp b = *VpnIp::parse("10.77.0.4");
  for (int s = 0; s <= 30; s += 2) (void)backoff.due(a, start, start + std::chrono::seconds(s));
  EXPECT_TRUE(backoff.due(b, start, start + 30s)) << "a new peer is punched at once";
  EXPECT_TRUE(backoff.due(b, start, start + 32s));
  // The last punch to `a` was at 28 and its next gap is 16 s, so it is not due before 44. That it
  // is due at 34 below comes from keep_only() alone.
  EXPECT_FALSE(backoff.due(a, start, start + 32s));
  backoff.keep_only({b});
  EXPECT_EQ(backoff.tracked(), 1u);
  EXPECT_TRUE(backoff.due(a, start, start + 34s)) << "a route that came back starts afresh";
}

}  // namespace
}  // namespace vez
