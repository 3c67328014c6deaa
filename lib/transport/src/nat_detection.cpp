#include "vez/transport/nat_detection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>

#include "vez/logging/log.hpp"
#include "vez/platform/default_route.hpp"
#include "vez/transport/stun_client.hpp"

namespace vez {

bool carrier_grade_nat(const std::optional<boost::asio::ip::address>& local_address,
                       const std::optional<Endpoint>& public_endpoint) {
  bool flag = false;
  if (local_address) flag = is_cgnat_address(*local_address);
  if (!flag && public_endpoint) flag = is_cgnat_address(public_endpoint->address());
  return flag;
}

Task<void> detect_nat_type(std::shared_ptr<UdpTransport> transport, NatCells cells, StunServers servers) {
  StunClient client(std::move(transport), std::move(servers));

  // Unknown addresses are left out of the carrier-grade test; nothing is reported.
  std::optional<boost::asio::ip::address> local_address;
  if (auto local = platform::default_route_local_address()) local_address = boost::asio::ip::address(*local);
  std::optional<Endpoint> public_endpoint;
  if (auto discovered = co_await client.discover_public_endpoint()) public_endpoint = *discovered;
  const bool is_cgnat = carrier_grade_nat(local_address, public_endpoint);

  // A failed test reads as "Cone" without a line of its own.
  auto symmetric = co_await client.detect_symmetric_nat();
  std::string nat_type = symmetric && *symmetric ? "Symmetric" : "Cone";

  {
    std::lock_guard nat_type_guard(*cells.nat_type.lock);  // lock order: nat_type, then is_cgnat
    *cells.nat_type.value = std::move(nat_type);
    std::lock_guard is_cgnat_guard(*cells.is_cgnat.lock);
    *cells.is_cgnat.value = is_cgnat;
    log::info("ostrel_vpn", "Background NAT detection completed successfully.");
  }
}

void start_nat_detection(const boost::asio::any_io_executor& executor, std::shared_ptr<UdpTransport> transport,
                         NatCells cells, StunServers servers) {
  boost::asio::co_spawn(executor, detect_nat_type(std::move(transport), std::move(cells), std::move(servers)),
                        boost::asio::detached);
}

}  // namespace vez
