// The STUN client and the NAT detection through real NATs: a client namespace behind an nftables
// router, Debian's coturn on the public side, and the built-in STUN host names pointed at coturn
// through the client namespace's hosts file. The client side runs as the nat probe program inside
// the client namespace, exactly as the join would run it.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nat_topology.hpp"
#include "vez/fixtures/stun_server.hpp"
#include "vez/test_support/network_namespace.hpp"
#include "vez/transport/stun_servers.hpp"

namespace vez {
namespace {

using testing::NatTopology;

std::string host_of(std::string_view server) { return std::string(server.substr(0, server.rfind(':'))); }

const std::string kPrimary = host_of(primary_stun_server);
const std::string kSecondary = host_of(secondary_stun_server);
const std::string kFallback = host_of(fallback_stun_server);

// Which built-in name points at which public server address (index 0, 1 or 2).
using HostsLines = std::vector<std::pair<int, std::string>>;
const HostsLines kAllThree{{0, kPrimary}, {1, kSecondary}, {2, kFallback}};

struct NatCase {
  std::string name;
  NatTopology::Options topology;
  HostsLines hosts;
  std::string nat_type;
  bool is_cgnat;
  // Whether the router maps per destination: the public endpoint is then the router's port for
  // the primary server, else the client's own port (kept by masquerading).
  bool mapped_port;
};

std::ostream& operator<<(std::ostream& out, const NatCase& c) { return out << c.name; }

std::map<std::string, std::string> parse_lines(const std::string& output) {
  std::map<std::string, std::string> values;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (auto eq = line.find('='); eq != std::string::npos && line.front() != '[') values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

class NatDetectionNetnsTest : public ::testing::TestWithParam<NatCase> {
 protected:
  void SetUp() override {
    if (auto why = test_support::netns_unavailable()) GTEST_SKIP() << *why;
    if (!fixtures::turnserver_available()) GTEST_SKIP() << "coturn (turnserver) is not installed";
    auto topology = NatTopology::create(GetParam().topology);
    ASSERT_TRUE(topology) << topology.error();
    topology_ = std::move(*topology);
    // coturn on two addresses of the public side on 19302, and on a third on 3478.
    auto main_servers = fixtures::StunServer::start({.addresses = {topology_->server_address(0), topology_->server_address(1)},
                                                     .port = 19302,
                                                     .netns = topology_->public_side().name()});
    ASSERT_TRUE(main_servers) << main_servers.error();
    main_servers_ = std::move(*main_servers);
    auto fallback = fixtures::StunServer::start(
        {.addresses = {topology_->server_address(2)}, .port = 3478, .netns = topology_->public_side().name()});
    ASSERT_TRUE(fallback) << fallback.error();
    fallback_ = std::move(*fallback);
  }

  void TearDown() override {
    fallback_.reset();
    main_servers_.reset();
    topology_.reset();  // deletes the namespaces and the client's /etc/netns folder
  }

  std::unique_ptr<NatTopology> topology_;
  std::unique_ptr<fixtures::StunServer> main_servers_;
  std::unique_ptr<fixtures::StunServer> fallback_;
};

TEST_P(NatDetectionNetnsTest, DetectsTheRoutersMapping) {
  const NatCase& c = GetParam();
  std::vector<std::pair<std::string, std::string>> hosts;
  for (const auto& [server, name] : c.hosts) hosts.emplace_back(topology_->server_address(server), name);
  ASSERT_TRUE(topology_->write_hosts(hosts));

  const auto run = topology_->run_in_client({VEZ_NAT_PROBE_PATH});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const auto values = parse_lines(run.output);

  const std::string local = values.count("local") ? values.at("local") : "";
  ASSERT_TRUE(local.starts_with(topology_->client_address() + ":")) << run.output;
  const std::string local_port = local.substr(local.rfind(':') + 1);
  const std::string public_port = c.mapped_port ? std::to_string(NatTopology::mapped_port(0)) : local_port;

  EXPECT_EQ(values.count("public") ? values.at("public") : "", topology_->router_public_address() + ":" + public_port)
      << run.output;
  EXPECT_EQ(values.count("nat_type") ? values.at("nat_type") : "", c.nat_type) << run.output;
  EXPECT_EQ(values.count("is_cgnat") ? values.at("is_cgnat") : "", c.is_cgnat ? "true" : "false") << run.output;
}

using Mapping = NatTopology::Mapping;

INSTANTIATE_TEST_SUITE_P(
    Nats, NatDetectionNetnsTest,
    ::testing::Values(
        NatCase{"endpoint_independent_masquerade_is_cone", {.mapping = Mapping::EndpointIndependent}, kAllThree, "Cone",
                false, false},
        NatCase{"per_destination_mapping_is_symmetric", {.mapping = Mapping::PerDestination}, kAllThree, "Symmetric",
                false, true},
        NatCase{"client_address_in_shared_space_is_cgnat",
                {.mapping = Mapping::EndpointIndependent, .lan_prefix = "100.72.1", .client_host = 9}, kAllThree, "Cone",
                true, false},
        NatCase{"public_address_in_shared_space_is_cgnat",
                {.mapping = Mapping::EndpointIndependent, .public_prefix = "100.100.0"}, kAllThree, "Cone", true, false},
        // The secondary name does not resolve: only the fallback on 3478 can give the second mapping.
        NatCase{"secondary_unresolvable_asks_the_fallback",
                {.mapping = Mapping::PerDestination},
                {{0, kPrimary}, {2, kFallback}},
                "Symmetric",
                false,
                true},
        // The primary name has two addresses: the second query goes to the second one on 19302.
        NatCase{"second_primary_address_is_the_second_server",
                {.mapping = Mapping::PerDestination},
                {{0, kPrimary}, {1, kPrimary}},
                "Symmetric",
                false,
                true}),
    [](const ::testing::TestParamInfo<NatCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace vez
