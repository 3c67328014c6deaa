// The TLS path of the network server's clients against a TLS server of the test's own on the
// loopback address, with certificates made here: a chain is trusted only through the system's
// roots (which do not hold the test's CA) or the extra CA file, and the certificate must name the
// address or the host name that the client dials.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <array>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "tls_chain_cases.hpp"
#include "tls_test_server.hpp"
#include "vez/signaling/server_http_client.hpp"
#include "vez/signaling/server_url.hpp"
#include "vez/test_support/run_coroutine.hpp"
#include "vez/test_support/test_pki.hpp"

namespace vez {
namespace {

using test_support::TestCa;
using test_support::TlsTestServer;
using test_support::kLoopback;

// A folder of the test's own under the system's temporary folder, removed at the end.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / fmt::format("vez-tls-trust-{:08x}{:08x}", random(), random());
    std::filesystem::create_directories(path_);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  std::filesystem::path write(const std::filesystem::path& name, const std::string& text) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  std::filesystem::path path_;
};

class TlsTrustTest : public ::testing::Test {
 protected:
  std::expected<HttpAnswer, HttpFailure> post(const TlsTestServer& server,
                                              std::optional<std::filesystem::path> extra_ca_file) {
    HttpClientOptions options;
    options.extra_ca_file = std::move(extra_ca_file);
    const ServerHttpClient client(options);
    const std::string url = fmt::format("https://{}:{}/networks/join", kLoopback, server.port());
    auto outcome = test_support::run_coroutine([&]() { return client.post_json(url, "{}"); });
    if (!outcome) return std::unexpected(HttpFailure(HttpFailure::Connect, "the request did not finish"));
    return std::move(*outcome);
  }

  TestCa ca_{"VEZ test root"};
  TemporaryFolder folder_;
  std::filesystem::path ca_file_ = folder_.write("ca.pem", ca_.root().pem());
};

struct AddressRow {
  std::string_view name;
  std::string_view alt_names;  // "{}" is the loopback address
  bool trust_test_ca;
  // The user's text of the refusal; an answer when none.
  std::optional<std::string_view> refusal;
};

constexpr std::array kAddressRows = {
    AddressRow{"TrustedRootAndTheAddressInTheCertificate", "IP:{}", true, std::nullopt},
    AddressRow{"TheAddressAmongOtherNames", "DNS:vez-server.test,IP:10.0.0.1,IP:{}", true, std::nullopt},
    AddressRow{"RootOnlyInTheTestsFileNotInTheSystemsStore", "IP:{}", false,
               "TLS handshake with the server failed: certificate verify failed: unable to get local issuer certificate"},
    AddressRow{"CertificateForAnotherAddress", "IP:10.0.0.1", true,
               "TLS handshake with the server failed: certificate verify failed: IP address mismatch"},
    // An address is checked against the address entries only, never against a name entry.
    AddressRow{"TheAddressOnlyAsAName", "DNS:{}", true,
               "TLS handshake with the server failed: certificate verify failed: IP address mismatch"},
};

class TlsAddressTest : public TlsTrustTest, public ::testing::WithParamInterface<AddressRow> {};

TEST_P(TlsAddressTest, ChainAndAddressAreChecked) {
  const auto& row = GetParam();
  const TlsTestServer server(ca_.issue(fmt::format(fmt::runtime(row.alt_names), kLoopback)));
  auto outcome = post(server, row.trust_test_ca ? std::optional(ca_file_) : std::nullopt);
  if (!row.refusal) {
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->status, 200u);
    EXPECT_EQ(outcome->body, R"({"served":true})");
    EXPECT_EQ(server.answered(), 1);
    return;
  }
  ASSERT_FALSE(outcome) << "answered " << outcome->status_text;
  EXPECT_EQ(outcome.error().kind(), HttpFailure::TlsHandshake);
  EXPECT_TRUE(outcome.error().is_connect_failure());
  EXPECT_EQ(outcome.error().display(), *row.refusal);
  EXPECT_EQ(server.answered(), 0);
}

INSTANTIATE_TEST_SUITE_P(Certificates, TlsAddressTest, ::testing::ValuesIn(kAddressRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsTrustTest, CaFileUnderANameBeyondAscii) {
  // OpenSSL opens file names as UTF-8 (on Windows through their wide form).
  const auto file = folder_.write(std::filesystem::path(u8"Zertifikate-\u00fc\u4e2d.pem"), ca_.root().pem());
  const TlsTestServer server(ca_.issue(fmt::format("IP:{}", kLoopback)));
  auto outcome = post(server, file);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->status, 200u);
}

TEST_F(TlsTrustTest, UnreadableCaFileIsRefusedBeforeConnecting) {
  const TlsTestServer server(ca_.issue(fmt::format("IP:{}", kLoopback)));
  auto not_pem = folder_.write("not-a-certificate.pem", "-----BEGIN CERTIFICATE-----\nbm90\n-----END CERTIFICATE-----\n");
  for (const auto& file : {not_pem, not_pem.parent_path() / "missing.pem"}) {
    auto outcome = post(server, file);
    ASSERT_FALSE(outcome) << file;
    EXPECT_EQ(outcome.error().kind(), HttpFailure::TlsHandshake);
    EXPECT_TRUE(outcome.error().text().starts_with("the CA file ")) << outcome.error().text();
  }
  EXPECT_EQ(server.answered(), 0);
}

// Host names: the TCP connection goes to the loopback address directly (no name resolution), the
// handshake checks the name that the URL holds.
struct NameRow {
  std::string_view name;
  std::string_view host;
  std::string_view alt_names;
  bool accepted;
};

constexpr std::array kNameRows = {
    NameRow{"NameInTheCertificate", "vez-server.test", "DNS:vez-server.test", true},
    NameRow{"LetterCaseIgnored", "VEZ-Server.Test", "DNS:vez-server.test", true},
    NameRow{"WholeLabelWildcard", "server.vez.test", "DNS:*.vez.test", true},
    NameRow{"CertificateForAnotherName", "vez-server.test", "DNS:other.test", false},
    NameRow{"WildcardCoversOneLabelOnly", "a.server.vez.test", "DNS:*.vez.test", false},
    NameRow{"PartialWildcardRefused", "server.vez.test", "DNS:s*.vez.test", false},
    NameRow{"NameOnlyAsAnAddressEntry", "vez-server.test", "IP:{}", false},
};

class TlsNameTest : public TlsTrustTest, public ::testing::WithParamInterface<NameRow> {};

TEST_P(TlsNameTest, CertificateMustNameTheHost) {
  const auto& row = GetParam();
  const TlsTestServer server(ca_.issue(fmt::format(fmt::runtime(row.alt_names), kLoopback)));
  const auto failure = test_support::handshake_failure(server, std::string(row.host), ca_file_);
  if (row.accepted) {
    EXPECT_EQ(failure, std::nullopt);
  } else {
    EXPECT_EQ(failure.value_or("<accepted>"), "certificate verify failed: hostname mismatch");
  }
}

INSTANTIATE_TEST_SUITE_P(Names, TlsNameTest, ::testing::ValuesIn(kNameRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The chains of the shared table with the case's root in the extra CA file.
class TlsChainTest : public TlsTrustTest, public ::testing::WithParamInterface<test_support::ChainRow> {};

TEST_P(TlsChainTest, ThroughTheCaFile) {
  const auto& row = GetParam();
  const test_support::ChainSetup setup(row);
  std::optional<std::filesystem::path> file;
  if (row.root_trusted) file = folder_.write("chain-root.pem", setup.root.root().pem());
  const auto failure = test_support::handshake_failure(setup.server, test_support::with_loopback(row.host), file);
  EXPECT_EQ(failure, row.refusal ? std::optional<std::string>(*row.refusal) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Chains, TlsChainTest, ::testing::ValuesIn(test_support::kChainRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vez
