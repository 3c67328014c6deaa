/*
 * Finds the machine's own IPv4 address on the interface of the default route.
 * default_route_local_address reads the kernel's route table as text, default_route_interface
 * picks the interface name out of it, and first_ipv4_address looks that name up among the system's
 * addresses. Each step hands its error text on unchanged.
 */
#include "vez/platform/default_route.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vez::platform {

namespace {

// The route table of the calling thread's network namespace (/proc/net follows the process's
// first thread).
constexpr const char* kRouteTable = "/proc/thread-self/net/route";

std::expected<boost::asio::ip::address_v4, std::string> first_ipv4_address(const std::string& interface) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(std::string("cannot list interface addresses: ") + std::strerror(errno));
  std::expected<boost::asio::ip::address_v4, std::string> found =
      std::unexpected("no IPv4 address on interface " + interface);
  // The list has one entry per address, so an interface can appear several times or with no
  // address at all; the first IPv4 entry wins.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr) continue;
    if (interface != a->ifa_name) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    found = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    break;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

std::expected<std::string, std::string> default_route_interface(std::string_view route_table) {
  std::istringstream lines{std::string(route_table)};
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string interface;
    std::string destination;
    if (!(fields >> interface >> destination)) continue;
    // Destinations are written as eight hex digits, so a row starting "eth0 00000000" gives
    // "eth0". The first such row is taken.
    if (destination == "00000000") return interface;
  }
  return std::unexpected(std::string("no IPv4 default route"));
}

std::expected<boost::asio::ip::address_v4, std::string> default_route_local_address() {
  std::ifstream file(kRouteTable);
  if (!file) return std::unexpected(std::string("cannot read the IPv4 route table: ") + std::strerror(errno));
  std::stringstream text;
  text << file.rdbuf();
  auto interface = default_route_interface(text.str());
  if (!interface) return std::unexpected(interface.error());
  return first_ipv4_address(*interface);
}

}  // namespace vez::platform
