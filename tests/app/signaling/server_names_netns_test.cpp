// Host names of the network server, resolved through a namespace's own hosts file: the TLS
// certificate must name the host that the address names, and IPv4 addresses are tried first.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "vez/fixtures/network_server.hpp"
#include "vez/test_support/network_namespace.hpp"

namespace vez {
namespace {

using fixtures::NetworkServer;

constexpr std::string_view kServerAddress = "10.202.0.1";
// Resolves before the IPv4 address (a global IPv6 address ranks above IPv4), but every packet to
// it is dropped: a client that tried it first would spend its whole connect limit there.
constexpr std::string_view kDroppedIpv6 = "2001:db8::1";

class ServerNamesNetnsTest : public test_support::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(ns().ip_ok({"addr", "add", std::string(kServerAddress) + "/32", "dev", "lo"}));
    ASSERT_TRUE(ns().ip_ok({"-6", "addr", "add", std::string(kDroppedIpv6) + "/128", "dev", "lo", "nodad"}));
    const auto nft = ns().exec({"nft",
                                "add table ip6 vez_drop; add chain ip6 vez_drop out { type filter hook output "
                                "priority 0; policy accept; }; add rule ip6 vez_drop out ip6 daddr " +
                                    std::string(kDroppedIpv6) + " drop"});
    ASSERT_TRUE(nft.ok()) << nft.output;

    etc_folder_ = "/etc/netns/" + ns().name();
    std::filesystem::create_directories(etc_folder_);
    std::ofstream(etc_folder_ + "/resolv.conf") << "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n";
    std::ofstream(etc_folder_ + "/hosts") << kServerAddress << " vez-network-server.test other-name.test\n"
                                          << kDroppedIpv6 << " dual.test\n"
                                          << kServerAddress << " dual.test\n";

    NetworkServer::Options options;
    options.address = std::string(kServerAddress);
    options.netns = ns().name();
    options.tls = true;
    options.tls_hosts = {"vez-network-server.test", "dual.test"};
    auto started = NetworkServer::start(options);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }
  void TearDown() override {
    server_.reset();
    if (!etc_folder_.empty()) std::filesystem::remove_all(etc_folder_);
    NetnsTest::TearDown();
  }

  // The probe's one line for this address, run inside the namespace.
  std::string probe(const std::string& url, std::string_view connect_limit_ms = "10000") {
    const auto result = ns().exec({VEZ_SERVER_PROBE_PATH, url, server_->ca_file(), std::string(connect_limit_ms)});
    EXPECT_TRUE(result.ok()) << result.output;
    std::string line = result.output;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  std::string https(std::string_view host) const {
    return fmt::format("https://{}:{}/networks/sync", host, server_->https_port());
  }
  std::string wss(std::string_view host) const { return fmt::format("wss://{}:{}", host, server_->https_port()); }

  std::unique_ptr<NetworkServer> server_;
  std::string etc_folder_;
};

TEST_F(ServerNamesNetnsTest, CertificateMustNameTheHost) {
  // An answer (the server refuses the empty sync) means the TLS handshake passed.
  EXPECT_EQ(probe(https("vez-network-server.test")), "answer 401 Unauthorized");
  EXPECT_EQ(probe(https("other-name.test")),
            "failure TLS handshake with the server failed: certificate verify failed: hostname mismatch");
  EXPECT_EQ(probe(wss("vez-network-server.test")),
            "failure the server refused the WebSocket upgrade: 401 Unauthorized");
  EXPECT_EQ(probe(wss("other-name.test")),
            "failure TLS handshake with the server failed: certificate verify failed: hostname mismatch");
  EXPECT_EQ(probe(https("no-such-name.test")).rfind("failure could not resolve the server's name: ", 0), 0u);
}

TEST_F(ServerNamesNetnsTest, Ipv4AddressIsTriedFirst) {
  EXPECT_EQ(probe(https("dual.test"), "3000"), "answer 401 Unauthorized");
  EXPECT_EQ(probe(wss("dual.test"), "3000"), "failure the server refused the WebSocket upgrade: 401 Unauthorized");
}

}  // namespace
}  // namespace vez
