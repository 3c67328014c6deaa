/*
 * Runs one STUN client through two steps in turn, the endpoint discovery and then the symmetric
 * test, and folds both into a `NatReport`. The discovered endpoint and the default route's local
 * address feed only the carrier-grade flag; the symmetric test alone sets the type. Failures are
 * absorbed, so a caller cannot tell a failed check from a negative one.
 */
#include "vez/transport/nat_detection.hpp"

#include <utility>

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

std::string_view nat_type_text(NatType type) { return type == NatType::Symmetric ? "Symmetric" : "Cone"; }

Task<NatReport> detect_nat_type(std::shared_ptr<UdpTransport> transport, StunServers servers) {
  StunClient client(std::move(transport), std::move(servers));

  // Unknown addresses are left out of the carrier-grade test; nothing is reported.
  std::optional<boost::asio::ip::address> local_address;
  if (auto local = platform::default_route_local_address()) local_address = boost::asio::ip::address(*local);
  std::optional<Endpoint> public_endpoint;
  if (auto discovered = co_await client.discover_public_endpoint()) public_endpoint = *discovered;
  const bool is_cgnat = carrier_grade_nat(local_address, public_endpoint);

  // A failed test reads as cone without a line of its own.
  auto symmetric = co_await client.detect_symmetric_nat();
  // `symmetric` is tested before it is dereferenced because a failed result holds no bool to read.
  co_return NatReport{.nat_type = symmetric && *symmetric ? NatType::Symmetric : NatType::Cone, .is_cgnat = is_cgnat};
}

}  // namespace vez
