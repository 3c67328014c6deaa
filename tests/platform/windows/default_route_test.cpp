// The default route's local address from the IP Helper tables. Under Wine those tables are the
// host's, so the host's own route table (/proc/net/route, seen through Wine's Z: drive) says
// whether there is a default route to find.
#include "vez/platform/default_route.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vez::platform {
namespace {

// True, false, or nothing when the host's table cannot be read (not under Wine).
std::optional<bool> host_has_default_route() {
  std::ifstream table("Z:\\proc\\net\\route");
  if (!table) return std::nullopt;
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string interface, destination;
    if (fields >> interface >> destination && destination == "00000000") return true;
  }
  return false;
}

TEST(DefaultRouteWindows, FoundExactlyWhenTheSystemHasOne) {
  const auto address = default_route_local_address();
  const auto expected = host_has_default_route();
  if (!expected) GTEST_SKIP() << "the host's route table is not visible here";
  if (*expected) {
    ASSERT_TRUE(address.has_value()) << address.error();
    EXPECT_FALSE(address->is_unspecified());
  } else {
    ASSERT_FALSE(address.has_value()) << address->to_string();
    EXPECT_EQ(address.error(), "no IPv4 default route");
  }
}

}  // namespace
}  // namespace vez::platform
