// The interface is the one of the first row of the IPv4 route table (GetIpForwardTable, in the
// system's own order) whose destination is 0.0.0.0; its address is the first IPv4 unicast address
// that GetAdaptersAddresses lists for that interface. The text form of a route table that the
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

std::expected<DWORD, std::string> default_route_interface_index() {
  auto table = read_table(16 * 1024, [](std::byte* buffer, ULONG* size) {
    return ::GetIpForwardTable(reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer), size, FALSE);
  });
  if (!table) {
    if (table.error() == ERROR_NO_DATA) return std::unexpected(std::string("no IPv4 default route"));
    return std::unexpected("cannot read the IPv4 route table: " + win32::error_text(table.error()));
  }
  const auto* rows = reinterpret_cast<const MIB_IPFORWARDTABLE*>(table->data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    if (rows->table[i].dwForwardDest == 0) return rows->table[i].dwForwardIfIndex;
  }
  return std::unexpected(std::string("no IPv4 default route"));
}

}  // namespace

std::expected<boost::asio::ip::address_v4, std::string> default_route_local_address() {
  const auto index = default_route_interface_index();
  if (!index) return std::unexpected(index.error());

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
