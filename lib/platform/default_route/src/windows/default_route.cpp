// The default route is the system's own answer for the route towards 0.0.0.0 (best_default_route);
// the address is the source address that answer gives, else the first IPv4 unicast address that
// GetAdaptersAddresses lists for the route's interface. The text form of a route table that the
// neutral header also offers is the Linux kernel's, and is not provided here.
#include "vez/platform/default_route.hpp"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <memory>
#include <optional>
#include <vector>

#include "vez/platform/win32.hpp"

namespace vez::platform {
namespace {

// Calls `fill(buffer, &size)` until the buffer is large enough; a few tries, as the table may grow
// between the calls.
template <typename Fill>
std::expected<std::vector<std::byte>, unsigned long> read_table(ULONG size, Fill fill) {
  std::vector<std::byte> buffer;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buffer.resize(size == 0 ? 1 : size);
    size = static_cast<ULONG>(buffer.size());
    const ULONG result = fill(buffer.data(), &size);
    if (result == NO_ERROR) return buffer;
    if (result != ERROR_INSUFFICIENT_BUFFER && result != ERROR_BUFFER_OVERFLOW) return std::unexpected(result);
  }
  return std::unexpected(static_cast<unsigned long>(ERROR_INSUFFICIENT_BUFFER));
}

// Route look-up answers that mean there is no route to take.
bool means_no_route(unsigned long code) {
  return code == ERROR_NETWORK_UNREACHABLE || code == ERROR_HOST_UNREACHABLE || code == ERROR_NOT_FOUND ||
         code == ERROR_NO_DATA || code == ERROR_CANT_ACCESS_FILE || code == ERROR_FILE_NOT_FOUND;
}

// The interface of the route the system itself would take: GetBestRoute2 (longest prefix, then the
// route metric plus the interface metric, as the stack sorts them) towards 0.0.0.0, with the source
// address it would send from; where that call is missing (older systems, Wine), GetBestRoute over
// the same destination. Only a route with prefix length 0 is a default route.
struct BestRoute {
  DWORD interface_index = 0;
  std::optional<boost::asio::ip::address_v4> source;
};

std::expected<BestRoute, std::string> best_default_route() {
  SOCKADDR_INET destination{};
  destination.Ipv4.sin_family = AF_INET;
  MIB_IPFORWARD_ROW2 row{};
  SOCKADDR_INET source{};
  const DWORD result = ::GetBestRoute2(nullptr, 0, nullptr, &destination, 0, &row, &source);
  if (result == NO_ERROR) {
    if (row.DestinationPrefix.PrefixLength != 0) return std::unexpected(std::string("no IPv4 default route"));
    BestRoute best{.interface_index = row.InterfaceIndex};
    if (source.si_family == AF_INET && source.Ipv4.sin_addr.s_addr != 0) {
      best.source = boost::asio::ip::address_v4(ntohl(source.Ipv4.sin_addr.s_addr));
    }
    return best;
  }
  if (means_no_route(result)) return std::unexpected(std::string("no IPv4 default route"));

  MIB_IPFORWARDROW legacy{};
  const DWORD fallback = ::GetBestRoute(0, 0, &legacy);
  if (fallback == NO_ERROR) {
    if (legacy.dwForwardMask != 0) return std::unexpected(std::string("no IPv4 default route"));
    return BestRoute{.interface_index = legacy.dwForwardIfIndex};
  }
  if (means_no_route(fallback)) return std::unexpected(std::string("no IPv4 default route"));
  return std::unexpected("cannot find the IPv4 default route: " + win32::error_text(fallback));
}

}  // namespace

std::expected<boost::asio::ip::address_v4, std::string> default_route_local_address() {
  const auto route = best_default_route();
  if (!route) return std::unexpected(route.error());
  if (route->source) return *route->source;
  const DWORD* index = &route->interface_index;

  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  auto adapters = read_table(16 * 1024, [](std::byte* buffer, ULONG* size) {
    return ::GetAdaptersAddresses(AF_INET, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer), size);
  });
  if (!adapters) return std::unexpected("cannot list interface addresses: " + win32::error_text(adapters.error()));
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(adapters->data()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->IfIndex != *index) continue;
    for (auto* address = adapter->FirstUnicastAddress; address != nullptr; address = address->Next) {
      const SOCKADDR* socket_address = address->Address.lpSockaddr;
      if (socket_address == nullptr || socket_address->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(socket_address);
      return boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    }
    break;
  }
  return std::unexpected("no IPv4 address on interface " + std::to_string(*index));
}

}  // namespace vez::platform
