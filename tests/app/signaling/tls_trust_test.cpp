// The TLS path of the network server's clients against a TLS server of the test's own on the
// loopback address, with certificates made here: a chain is trusted only through the system's
// roots (which do not hold the test's CA) or the extra CA file, and the certificate must name the
// address or the host name that the client dials.
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "server_connection.hpp"
#include "tls_client.hpp"
#include "vez/signaling/server_http_client.hpp"
#include "vez/signaling/server_url.hpp"
#include "vez/test_support/run_coroutine.hpp"
#include "vez/test_support/test_pki.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using test_support::IssuedCertificate;
using test_support::TestCa;

// 127.0.0.2 on Linux; 127.0.0.1 under Wine, which binds the other loopback addresses to 0.0.0.0.
constexpr std::string_view kLoopback = VEZ_TEST_LOOPBACK;

// Answers every request that arrives over TLS with 200 and a small JSON body; a client that
// refuses the handshake simply goes. Its port is the system's choice.
class TlsTestServer {
 public:
  explicit TlsTestServer(const IssuedCertificate& served) {
    SSL_CTX_use_certificate(tls_.native_handle(), served.certificate.get());
    SSL_CTX_use_PrivateKey(tls_.native_handle(), served.key.get());
    const tcp::endpoint endpoint(asio::ip::make_address(std::string(kLoopback)), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;
  ~TlsTestServer() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int answered() const { return answered_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls_);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [handshake_error] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (handshake_error) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, read] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    http::response<http::string_body> response{http::status::ok, 11};
    response.set(http::field::content_type, "application/json");
    response.body() = R"({"served":true})";
    response.keep_alive(false);
    response.prepare_payload();
    auto [write_error, written] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (!write_error) ++answered_;
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  // Declared in this order so that the sessions' frames go (with the io_context) before the
  // context they use.
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::atomic<int> answered_{0};
};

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
  auto url = parse_server_url(fmt::format("https://{}:{}/", row.host, server.port()));
  ASSERT_TRUE(url) << url.error();

  auto failure = test_support::run_coroutine([&]() -> Task<std::optional<std::string>> {
    auto context = signaling_detail::make_tls_context(ca_file_);
    if (!context) co_return context.error();
    beast::ssl_stream<beast::tcp_stream> stream(co_await asio::this_coro::executor, **context);
    const tcp::endpoint endpoint(asio::ip::make_address(std::string(kLoopback)), server.port());
    auto [connect_error] =
        co_await beast::get_lowest_layer(stream).async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return connect_error.message();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto secured = co_await signaling_detail::handshake_tls(stream, *url, deadline);
    if (!secured) co_return secured.error().text;
    co_return std::nullopt;
  });
  ASSERT_TRUE(failure);
  if (row.accepted) {
    EXPECT_EQ(*failure, std::nullopt);
  } else {
    EXPECT_EQ(failure->value_or("<accepted>"), "certificate verify failed: hostname mismatch");
  }
}

INSTANTIATE_TEST_SUITE_P(Names, TlsNameTest, ::testing::ValuesIn(kNameRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vez
