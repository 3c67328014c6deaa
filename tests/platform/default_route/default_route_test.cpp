/*
 * Checks which interface name default_route_interface picks from a routing table passed as text,
 * with rows in the tab-separated layout of Linux's /proc/net/route.
 */
#include "vez/platform/default_route.hpp"

#include <gtest/gtest.h>

#include <array>

namespace vez::platform {
namespace {

constexpr const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(DefaultRouteInterface, FirstRowWithDestinationZero) {
  struct Case {
    const char* name;
    std::string table;
    const char* interface;  // nullptr: none
  };
  // In the second case wlan0 is skipped for its non-zero destination, and eth1 wins over eth0 by
  // coming first, although its metric of 100 is higher than 50. The tun0 row in the last case
  // stops after the flags, so a match must not depend on the later columns.
  const std::array<Case, 5> cases{{
      {"the only default route", std::string(kHeader) + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "eth0"},
      {"first of two default routes",
       std::string(kHeader) + "wlan0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n" +
           "eth1\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n" +
           "eth0\t00000000\t0102A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
       "eth1"},
      {"no default route", std::string(kHeader) + "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       nullptr},
      {"header only", kHeader, nullptr},
      {"blank and short lines are passed over", std::string(kHeader) + "\n   \neth9\n" + "tun0\t00000000\t00000000\t0001\n",
       "tun0"},
  }};
  for (const auto& c : cases) {
    auto got = default_route_interface(c.table);
    if (c.interface != nullptr) {
      EXPECT_TRUE(got.has_value()) << c.name;
      if (got) {
        EXPECT_EQ(*got, c.interface) << c.name;
      }
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

}  // namespace
}  // namespace vez::platform
