/*
 * Checks how one address is picked from several and how a "host:port" text is turned into an
 * endpoint. The picking is tested on fixed lists, the resolving through a coroutine run once for
 * each row of a table.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <array>
#include <string_view>

#include "vez/runtime/resolve_prefer_ipv4.hpp"
#include "vez/test_support/run_coroutine.hpp"

namespace vez {
namespace {

Endpoint endpoint(std::string_view address, std::uint16_t port) {
  return {boost::asio::ip::make_address(std::string(address)), port};
}

TEST(PreferIpv4, FirstIpv4ElseFirstAddress) {
  EXPECT_EQ(prefer_ipv4({endpoint("fd00::1", 1), endpoint("10.0.0.1", 2), endpoint("10.0.0.2", 3)}),
            endpoint("10.0.0.1", 2));
  EXPECT_EQ(prefer_ipv4({endpoint("fd00::1", 1), endpoint("fd00::2", 2)}), endpoint("fd00::1", 1));
  EXPECT_EQ(prefer_ipv4({}), std::nullopt);
}

struct ResolveRow {
  std::string_view name;
  std::string_view text;
  std::optional<std::string_view> address;
  std::uint16_t port;
};

// A row without an address expects no endpoint, and its port of 0 is never read.
constexpr std::array kResolveRows = {
    ResolveRow{"Ipv4Literal", "127.0.0.2:3478", "127.0.0.2", 3478},
    ResolveRow{"Ipv6LiteralOnly", "[::1]:3478", "::1", 3478},
    ResolveRow{"NoPort", "127.0.0.2", std::nullopt, 0},
    ResolveRow{"BlankAroundTheAddress", " 127.0.0.2:3478", std::nullopt, 0},
    ResolveRow{"UnknownName", "no-such-host.invalid:3478", std::nullopt, 0},
};

class ResolvePreferIpv4Test : public ::testing::TestWithParam<ResolveRow> {};

TEST_P(ResolvePreferIpv4Test, AddressOrNothing) {
  const auto& row = GetParam();
  auto resolved = test_support::run_coroutine([&]() { return resolve_prefer_ipv4(std::string(row.text)); });
  // The outer optional says that the coroutine finished, the inner one is its answer.
  ASSERT_TRUE(resolved);
  if (row.address) {
    EXPECT_EQ(*resolved, endpoint(*row.address, row.port));
  } else {
    EXPECT_EQ(*resolved, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, ResolvePreferIpv4Test, ::testing::ValuesIn(kResolveRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vez
