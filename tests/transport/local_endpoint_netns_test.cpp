// local_endpoint in network namespaces of the test's own: the address of the default route's
// interface, and the error when there is none. (veth pairs with both ends inside the namespace
// stand in for network cards: the dummy link type needs a kernel module that containers may lack.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vez/test_support/network_namespace.hpp"
#include "vez/test_support/run_coroutine.hpp"
#include "vez/transport/udp_transport.hpp"

namespace vez {
namespace {

using test_support::NetnsTest;
using test_support::run_coroutine;
using Commands = std::vector<std::vector<std::string>>;

struct Case {
  const char* name;
  Commands setup;     // `ip` arguments, run in the namespace in order
  const char* local;  // the address local_endpoint gives, or nullptr
  const char* error;  // else its error's display text
};

class LocalEndpoint : public NetnsTest, public ::testing::WithParamInterface<Case> {};

TEST_P(LocalEndpoint, ComesFromTheDefaultRoutesInterface) {
  const auto& c = GetParam();
  for (const auto& args : c.setup) ASSERT_TRUE(ns().ip_ok(args));
  ns().run([&] {
    auto done = run_coroutine([&]() -> Task<void> {
      auto transport = co_await UdpTransport::bind(0);
      EXPECT_TRUE(transport.has_value());
      if (!transport) co_return;
      auto local = (*transport)->local_endpoint();
      if (c.local != nullptr) {
        EXPECT_TRUE(local.has_value()) << local.error().display();
        if (!local) co_return;
        EXPECT_EQ(local->address().to_string(), c.local);
        EXPECT_NE(local->port(), 0);
        // The reported port is the one the socket is bound to: a second bind of it is refused.
        auto again = co_await UdpTransport::bind(local->port());
        EXPECT_FALSE(again.has_value());
      } else {
        EXPECT_FALSE(local.has_value());
        if (!local) {
          EXPECT_EQ(local.error().kind(), NetworkError::BindError);
          EXPECT_EQ(local.error().display(), c.error);
        }
      }
    });
    EXPECT_TRUE(done);
  });
}

const Commands kTwoInterfaces{
    {"link", "add", "vz0", "type", "veth", "peer", "name", "vz0p"}, {"link", "set", "vz0p", "up"},
    {"link", "add", "vz1", "type", "veth", "peer", "name", "vz1p"}, {"link", "set", "vz1p", "up"},
    {"addr", "add", "192.0.2.10/24", "dev", "vz0"},
    {"addr", "add", "198.51.100.7/24", "dev", "vz1"},
    {"addr", "add", "198.51.100.8/24", "dev", "vz1"},
    {"link", "set", "vz0", "up"},
    {"link", "set", "vz1", "up"},
};

Commands with(Commands base, const Commands& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

INSTANTIATE_TEST_SUITE_P(
    Namespaces, LocalEndpoint,
    ::testing::Values(
        Case{"default_route_on_the_second_interface",
             with(kTwoInterfaces, {{"route", "add", "default", "via", "198.51.100.1", "dev", "vz1"}}), "198.51.100.7",
             nullptr},
        Case{"default_route_on_the_first_interface",
             with(kTwoInterfaces, {{"route", "add", "default", "via", "192.0.2.1", "dev", "vz0"}}), "192.0.2.10",
             nullptr},
        Case{"carrier_grade_nat_address",
             {{"link", "add", "vz0", "type", "veth", "peer", "name", "vz0p"}, {"link", "set", "vz0p", "up"},
              {"addr", "add", "100.72.1.9/10", "dev", "vz0"},
              {"link", "set", "vz0", "up"},
              {"route", "add", "default", "via", "100.64.0.1"}},
             "100.72.1.9", nullptr},
        Case{"no_default_route", kTwoInterfaces, nullptr,
             "Failed to bind socket: Failed to resolve local IP: no IPv4 default route"},
        Case{"default_route_interface_without_ipv4_address",
             {{"link", "add", "vz0", "type", "veth", "peer", "name", "vz0p"}, {"link", "set", "vz0p", "up"}, {"link", "set", "vz0", "up"}, {"route", "add", "default", "dev", "vz0"}},
             nullptr, "Failed to bind socket: Failed to resolve local IP: no IPv4 address on interface vz0"}),
    [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vez
