// The default route's local address from the IP Helper tables. Under Wine those tables are the
// host's, so the host's own route table (/proc/net/route, seen through Wine's Z: drive) says
// whether there is a default route to find.
#include "vez/platform/default_route.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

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

// The source address the system picks for a datagram to an outside address (TEST-NET-2, which no
// route but the default one covers): a connected UDP socket's own address. Nothing when it cannot
// tell.
std::optional<boost::asio::ip::address_v4> system_source_towards_outside() {
  WSADATA data{};
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::nullopt;
  std::optional<boost::asio::ip::address_v4> found;
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s != INVALID_SOCKET) {
    sockaddr_in outside{};
    outside.sin_family = AF_INET;
    outside.sin_port = htons(9);
    outside.sin_addr.s_addr = htonl(0xC6336401);  // 198.51.100.1
    sockaddr_in own{};
    int length = sizeof(own);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&outside), sizeof(outside)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&own), &length) == 0 && own.sin_addr.s_addr != 0) {
      found = boost::asio::ip::address_v4(ntohl(own.sin_addr.s_addr));
    }
    ::closesocket(s);
  }
  ::WSACleanup();
  return found;
}

// The address is the one the system itself sends from along its default route, not that of
// whichever default row its table happens to list first.
TEST(DefaultRouteWindows, IsTheAddressTheSystemSendsFromTowardsOutside) {
  const auto expected = host_has_default_route();
  if (!expected || !*expected) GTEST_SKIP() << "no default route visible here";
  const auto source = system_source_towards_outside();
  if (!source) GTEST_SKIP() << "the system gives no source address towards outside";
  const auto address = default_route_local_address();
  ASSERT_TRUE(address.has_value()) << address.error();
  EXPECT_EQ(*address, *source);
}

}  // namespace
}  // namespace vez::platform
