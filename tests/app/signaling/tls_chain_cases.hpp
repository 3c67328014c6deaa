#pragma once
// Certificate chains that a server may present, and what the client's TLS handshake says of each:
// one table for every way the test's root can be trusted (the extra CA file on every system, the
// system's own store on Windows), so the systems answer alike. Each case makes its own root (a
// name of its own, so that tests running at once never take one another's root for an issuer), an
// intermediate below it, and a server certificate from the intermediate.
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "server_connection.hpp"
#include "tls_client.hpp"
#include "tls_test_server.hpp"
#include "vez/signaling/server_url.hpp"
#include "vez/test_support/run_coroutine.hpp"
#include "vez/test_support/test_pki.hpp"

namespace vez::test_support {

struct ChainRow {
  std::string_view name;
  bool root_trusted;          // the case's root is trusted (CA file, system store)
  bool intermediate_sent;     // the server sends the intermediate after its certificate
  bool root_sent;             // and the root after it
  std::string_view alt_names;  // the server certificate's names; "{}" is the loopback address
  std::string_view host;       // what the client dials; "{}" is the loopback address
  Validity validity;           // the server certificate's
  std::string_view purpose;    // its extended key usage
  // The handshake's failure text; accepted when none.
  std::optional<std::string_view> refusal;
};

// gtest shows a row by its name.
inline void PrintTo(const ChainRow& row, std::ostream* out) { *out << row.name; }

inline constexpr Validity kValid{};
inline constexpr Validity kExpired{.not_before = -48 * 3600, .not_after = -24 * 3600};
inline constexpr Validity kNotYetValid{.not_before = 24 * 3600, .not_after = 48 * 3600};

inline constexpr ChainRow kChainRows[] = {
    {"IntermediateSentNameMatches", true, true, false, "DNS:vez-server.test", "vez-server.test", kValid, "serverAuth",
     std::nullopt},
    {"IntermediateSentAddressMatches", true, true, false, "IP:{}", "{}", kValid, "serverAuth", std::nullopt},
    {"RootSentTooTrusted", true, true, true, "DNS:vez-server.test", "vez-server.test", kValid, "serverAuth",
     std::nullopt},
    {"WrongHost", true, true, false, "DNS:other.test", "vez-server.test", kValid, "serverAuth",
     "certificate verify failed: hostname mismatch"},
    {"WrongAddress", true, true, false, "IP:10.0.0.1", "{}", kValid, "serverAuth",
     "certificate verify failed: IP address mismatch"},
    {"UnknownRoot", false, true, false, "DNS:vez-server.test", "vez-server.test", kValid, "serverAuth",
     "certificate verify failed: unable to get local issuer certificate"},
    {"UnknownRootSentByTheServer", false, true, true, "DNS:vez-server.test", "vez-server.test", kValid, "serverAuth",
     "certificate verify failed: self-signed certificate in certificate chain"},
    // The intermediate names no place to fetch it from: the chain cannot be built.
    {"IntermediateNotSent", true, false, false, "DNS:vez-server.test", "vez-server.test", kValid, "serverAuth",
     "certificate verify failed: unable to get local issuer certificate"},
    {"Expired", true, true, false, "DNS:vez-server.test", "vez-server.test", kExpired, "serverAuth",
     "certificate verify failed: certificate has expired"},
    {"NotYetValid", true, true, false, "DNS:vez-server.test", "vez-server.test", kNotYetValid, "serverAuth",
     "certificate verify failed: certificate is not yet valid"},
    {"ForClientsOnly", true, true, false, "DNS:vez-server.test", "vez-server.test", kValid, "clientAuth",
     "certificate verify failed: unsuitable certificate purpose"},
    // The chain is checked before the name.
    {"UnknownRootAndWrongHost", false, true, false, "DNS:other.test", "vez-server.test", kValid, "serverAuth",
     "certificate verify failed: unable to get local issuer certificate"},
};

inline std::string with_loopback(std::string_view text) { return fmt::format(fmt::runtime(text), kLoopback); }

// A root of a name of its own (or `given`), its intermediate, and the server that serves the row's
// chain.
struct ChainSetup {
  explicit ChainSetup(const ChainRow& row, std::optional<IssuedCertificate> given = std::nullopt)
      : root(given ? TestCa(std::move(*given)) : TestCa(unique_root_name())),
        intermediate(root.intermediate("VEZ chain test intermediate")),
        served(intermediate.issue(with_loopback(row.alt_names), row.validity, std::string(row.purpose))),
        server(served, sent_chain(row)) {}

  std::vector<const IssuedCertificate*> sent_chain(const ChainRow& row) const {
    std::vector<const IssuedCertificate*> chain;
    if (row.intermediate_sent) chain.push_back(&intermediate.root());
    if (row.root_sent) chain.push_back(&root.root());
    return chain;
  }

  static std::string unique_root_name() {
    std::random_device random;
    return fmt::format("VEZ chain test root {:08x}{:08x}", random(), random());
  }

  TestCa root;
  TestCa intermediate;
  IssuedCertificate served;
  TlsTestServer server;
};

// The client's TLS handshake with `server` for `host` (the TCP connection goes to the loopback
// address directly): its failure text, none when it succeeded.
inline std::optional<std::string> handshake_failure(const TlsTestServer& server, const std::string& host,
                                                    const std::optional<std::filesystem::path>& ca_file) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  auto url = parse_server_url(fmt::format("https://{}:{}/", host, server.port()));
  if (!url) return "the test's URL: " + url.error();
  auto failure = run_coroutine([&]() -> Task<std::optional<std::string>> {
    auto context = signaling_detail::make_tls_context(ca_file);
    if (!context) co_return context.error();
    beast::ssl_stream<beast::tcp_stream> stream(co_await asio::this_coro::executor, **context);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(std::string(kLoopback)), server.port());
    auto [connect_error] =
        co_await beast::get_lowest_layer(stream).async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return connect_error.message();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto secured = co_await signaling_detail::handshake_tls(stream, *url, deadline);
    if (!secured) co_return secured.error().text;
    co_return std::nullopt;
  });
  if (!failure) return "the handshake did not finish";
  return *failure;
}

}  // namespace vez::test_support
