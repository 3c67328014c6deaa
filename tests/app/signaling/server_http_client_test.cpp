// The HTTP client against the test network server: what arrives there, what comes back, and how
// each way of getting no answer is told apart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>

#include "raw_tcp_listener.hpp"
#include "signaling_server.hpp"
#include "vez/signaling/message_size_limit.hpp"
#include "vez/signaling/server_http_client.hpp"
#include "vez/test_support/run_coroutine.hpp"

namespace vez {
namespace {

using fixtures::ServerCertificate;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

using Outcome = std::expected<HttpAnswer, HttpFailure>;

// Runs the client's coroutine to its end and takes off the outer result, which is empty when the
// wait itself was given up. That case becomes a Receive failure, so it cannot pass for the
// client's own TimedOut. The captured references stay valid because this function does not return
// before the coroutine is done.
Outcome post(const ServerHttpClient& client, std::string url, std::string body = "{}",
             std::optional<std::string> bearer = std::nullopt) {
  auto outcome = test_support::run_coroutine([&]() { return client.post_json(url, body, bearer); });
  if (!outcome) return std::unexpected(HttpFailure(HttpFailure::Receive, "the test gave up waiting"));
  return std::move(*outcome);
}

class ServerHttpClientTest : public testing::SignalingServerTest {};

struct AnswerRow {
  std::string_view name;
  int status;
  std::string_view body;
  std::string_view status_text;
};

// Any status counts as an answer, refusals and server errors included; a failure is kept for the
// cases in which no answer came.
constexpr std::array kAnswers = {
    AnswerRow{"OkWithJson", 200, R"({"vpnIp":"10.77.0.2"})", "200 OK"},
    AnswerRow{"NoContent", 204, "", "204 No Content"},
    AnswerRow{"RedirectIsNotFollowed", 302, "", "302 Found"},
    AnswerRow{"RefusalBody", 404, R"({"statusCode":404,"message":"Network not found"})", "404 Not Found"},
    AnswerRow{"ServerErrorWithHtml", 503, "<html><body>down</body></html>", "503 Service Unavailable"},
    AnswerRow{"UnknownCode", 599, "odd", "599 <unknown status code>"},
    AnswerRow{"BytesThatAreNotUtf8", 200, "\xff\x00\xfe\r\n{", "200 OK"},
};

class AnswerTest : public ServerHttpClientTest, public ::testing::WithParamInterface<AnswerRow> {};

TEST_P(AnswerTest, StatusTextAndBodyBytesAsSent) {
  const auto& row = GetParam();
  fixtures::ScriptedAnswer answer;
  answer.path = "/networks/join";
  answer.status = row.status;
  answer.body = std::string(row.body);
  // Each row carries this header, but it matters for the 302 row, where a client that follows
  // redirects would go on to /elsewhere.
  answer.headers = {{"Location", "/elsewhere"}};
  server().script(answer);

  auto outcome = post(ServerHttpClient(), server().base_url() + "/networks/join");
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->status, static_cast<unsigned>(row.status));
  EXPECT_EQ(outcome->status_text, row.status_text);
  EXPECT_EQ(outcome->body, row.body);
  EXPECT_FALSE(outcome->body_failure);
  // One request and no more: the client neither repeated the call nor followed the redirect.
  EXPECT_EQ(server().requests_to("/networks/join").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerTest, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerHttpClientTest, RequestArrivesAsSent) {
  // Quotes, a non-ASCII name and a line break inside a JSON string: the bytes arrive unchanged.
  const std::string body =
      "{\"deviceName\":\"K\xc3\xbc"
      "che \\\"2\\\"\",\"note\":\"a\\nb\"}";
  // Two paths, so that the request with a token and the one without can be looked up separately
  // afterwards.
  server().script("/networks/sync", 200, "{}");
  ASSERT_TRUE(post(ServerHttpClient(), server().base_url() + "/networks/sync", body, "tok.en-1"));
  server().script("/networks/refresh-token", 200, "{}");
  ASSERT_TRUE(post(ServerHttpClient(), server().base_url() + "/networks/refresh-token", body));

  auto with_token = server().requests_to("/networks/sync");
  ASSERT_EQ(with_token.size(), 1u);
  const json& sync = with_token[0];
  EXPECT_EQ(sync["method"], "POST");
  EXPECT_EQ(sync["headers"]["content-type"], "application/json");
  EXPECT_EQ(sync["headers"]["authorization"], "Bearer tok.en-1");
  EXPECT_EQ(sync["headers"]["host"], fmt::format("127.0.0.2:{}", server().port()));
  // The length counts bytes, not characters: the non-ASCII letter in the name takes two.
  EXPECT_EQ(sync["headers"]["content-length"], std::to_string(body.size()));
  EXPECT_EQ(sync["body"], body);

  auto without_token = server().requests_to("/networks/refresh-token");
  ASSERT_EQ(without_token.size(), 1u);
  // Without a token the header must be missing altogether, not sent with an empty value.
  EXPECT_FALSE(without_token[0]["headers"].contains("authorization"));
  EXPECT_EQ(without_token[0]["body"], body);
}

TEST_F(ServerHttpClientTest, BaseAddressIsUsedAsWritten) {
  // A base path and a final slash stay: the path then starts with two slashes.
  server().script("//networks/join", 200, "{}");
  // The base address with its final slash and the path with its leading one are simply joined, and
  // the client must not merge the two slashes.
  ASSERT_TRUE(post(ServerHttpClient(), server().base_url() + "/" + "/networks/join"));
  auto requests = server().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["raw_path"], "//networks/join");
}

// Addresses as a user types them: what the test server receives as the request's path.
struct TypedAddressRow {
  std::string_view name;
  std::string_view suffix;  // after the test server's base address
  std::string_view raw_path;
};

// A blank becomes %20, and a non-ASCII letter is written as its UTF-8 bytes, here %C3%A4. An
// escape that is already there is not encoded again, or %2F would turn into %252F.
constexpr std::array kTypedAddresses = {
    TypedAddressRow{"BlankInThePath", "/my api/networks/join", "/my%20api/networks/join"},
    TypedAddressRow{"NonAsciiInThePath", "/\xc3\xa4pi/networks/join", "/%C3%A4pi/networks/join"},
    TypedAddressRow{"FragmentDropped", "/api/networks/join#top", "/api/networks/join"},
    TypedAddressRow{"EscapeKept", "/a%2Fb/networks/join", "/a%2Fb/networks/join"},
};

class TypedAddressTest : public ServerHttpClientTest, public ::testing::WithParamInterface<TypedAddressRow> {};

TEST_P(TypedAddressTest, ArrivesEncodedAsARequestLineHoldsIt) {
  const auto& row = GetParam();
  // The answer is set up under the encoded path, since that is the form in which the request
  // reaches the server.
  server().script(std::string(row.raw_path), 200, "{}");
  auto outcome = post(ServerHttpClient(), server().base_url() + std::string(row.suffix));
  ASSERT_TRUE(outcome) << outcome.error().display();
  auto requests = server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.back()["raw_path"], row.raw_path);
  EXPECT_EQ(requests.back()["headers"]["host"], fmt::format("127.0.0.2:{}", server().port()));
}

INSTANTIATE_TEST_SUITE_P(Addresses, TypedAddressTest, ::testing::ValuesIn(kTypedAddresses),
                         [](const auto& info) { return std::string(info.param.name); });

// A Unicode host goes to name resolution in its ASCII form: a name that does not resolve is a
// failure to connect, not a refused address.
TEST_F(ServerHttpClientTest, UnicodeHostIsLookedUpInItsAsciiForm) {
  // The literal is split because a hex escape takes in every hex digit that follows: joined, the c
  // of "cher" would be read as part of \xbc.
  auto outcome = post(ServerHttpClient(), "http://b\xc3\xbc" "cher.invalid:1/networks/join");
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_connect_failure()) << outcome.error().display();
  // The error names the host as it was looked up, which is how the test sees the ASCII form. Names
  // under .invalid are reserved and do not resolve.
  EXPECT_NE(outcome.error().display().find("xn--bcher-kva.invalid"), std::string::npos) << outcome.error().display();
}

TEST_F(ServerHttpClientTest, JoinAtTheRealServer) {
  // No answer is scripted here, so the server handles the request itself and the values must be
  // well formed. The key is 42 + 2 = 44 characters of base64, which stand for 32 bytes.
  const json request = {{"deviceName", "laptop"},
                        {"networkName", "testnet"},
                        {"passwordHash", "testpass"},
                        {"privateEndpoint", "192.168.1.20:51820"},
                        {"publicEndpoint", "203.0.113.7:51820"},
                        {"publicKey", std::string(42, 'Q') + "A="}};
  auto joined = post(ServerHttpClient(), server().base_url() + "/networks/join", request.dump());
  ASSERT_TRUE(joined) << joined.error().display();
  EXPECT_EQ(joined->status_text, "200 OK");
  const json answer = json::parse(joined->body);
  EXPECT_TRUE(answer["vpnIp"].is_string());
  EXPECT_TRUE(answer["accessToken"].is_string());

  // A refusal is an outcome with a status, not an HttpFailure, so this has a value even though the
  // server said no.
  auto refused = post(ServerHttpClient(), server().base_url() + "/networks/sync", "{}", "not-a-token");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_text, "401 Unauthorized");
  EXPECT_EQ(json::parse(refused->body)["message"], "Unauthorized");
}

TEST_F(ServerHttpClientTest, ClosedPortIsAConnectFailure) {
  // The address is built while the server still listens; once it has stopped, the same port
  // refuses the connection.
  const std::string url = server().base_url() + "/networks/join";
  server().stop_listening();
  auto outcome = post(ServerHttpClient(), url);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), HttpFailure::Connect);
  EXPECT_TRUE(outcome.error().is_connect_failure());
  EXPECT_EQ(outcome.error().display(),
            fmt::format("could not connect to the server: 127.0.0.2 port {}: Connection refused", server().port()));
}

TEST_F(ServerHttpClientTest, UnknownNameIsAConnectFailure) {
  auto outcome = post(ServerHttpClient(), "http://no-such-host.invalid:8080/networks/join");
  ASSERT_FALSE(outcome);
  // Resolving has a kind of its own, yet it counts as a connect failure just like a refused port.
  EXPECT_EQ(outcome.error().kind(), HttpFailure::Resolve);
  EXPECT_TRUE(outcome.error().is_connect_failure());
}

TEST_F(ServerHttpClientTest, HungRequestIsCutByTheWholeLimit) {
  server().script_hang("/networks/disconnect");
  HttpClientOptions options;
  // The connection opens at once, so the generous connect limit does not come into play and the
  // 300 ms for the whole request must be what ends it.
  options.limits = {.connect = 5s, .whole = 300ms};
  auto outcome = post(ServerHttpClient(options), server().base_url() + "/networks/disconnect");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), HttpFailure::TimedOut);
  // Running into the limit counts as a connect failure even though the request did arrive, as the
  // last check shows.
  EXPECT_TRUE(outcome.error().is_connect_failure());
  EXPECT_EQ(outcome.error().display(), "time limit reached: no complete answer within 300 ms");
  EXPECT_EQ(server().requests_to("/networks/disconnect").size(), 1u);
}

TEST_F(ServerHttpClientTest, PerCallLimitsReplaceTheClientsOwn) {
  server().script_hang("/networks/disconnect");
  HttpClientOptions options;
  // With a minute in both of the client's own limits, the failure can only come from the 200 ms
  // given with the call.
  options.limits = {.connect = 60s, .whole = 60s};
  const ServerHttpClient client(options);
  // Calls the client directly because post() takes no limits. The result is therefore nested: the
  // outer one says whether the wait ended, the inner one what the client reported.
  auto outcome = test_support::run_coroutine([&]() {
    return client.post_json(server().base_url() + "/networks/disconnect", "{}", std::nullopt,
                            TimeLimits{.connect = 200ms, .whole = 200ms});
  });
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind(), HttpFailure::TimedOut);
}

TEST_F(ServerHttpClientTest, SilentServerIsCutByTheConnectLimit) {
  // The TCP connection opens, the TLS handshake never gets an answer.
  testing::RawTcpListener silent;
  HttpClientOptions options;
  // The connect limit has to cover the TLS handshake as well, since the TCP connection itself
  // succeeds. The message names 250 ms, which rules out the 30 s limit as the cause.
  options.limits = {.connect = 250ms, .whole = 30s};
  auto outcome = post(ServerHttpClient(options), fmt::format("https://127.0.0.2:{}/networks/join", silent.port()));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), HttpFailure::TimedOut);
  EXPECT_TRUE(outcome.error().is_connect_failure());
  // Which step the limit cuts depends on how busy the machine is (usually the TLS handshake).
  EXPECT_TRUE(outcome.error().display().starts_with("time limit reached: the ")) << outcome.error().display();
  EXPECT_TRUE(outcome.error().display().ends_with(" did not finish within 250 ms")) << outcome.error().display();
}

struct NoAnswerRow {
  std::string_view name;
  std::optional<std::string_view> raw_reply;  // none: the fixture drops the connection
  HttpFailure::Kind kind;
};

// The kind depends on what arrived. Nothing at all, or headers cut off by the end of the
// connection, is a Receive failure; a complete first block that is not HTTP is a malformed answer.
constexpr std::array kNoAnswers = {
    NoAnswerRow{"DroppedUnanswered", std::nullopt, HttpFailure::Receive},
    NoAnswerRow{"NotHttp", "SSH-2.0-OpenSSH_9.2\r\n\r\n", HttpFailure::MalformedAnswer},
    NoAnswerRow{"CutInTheHeaders", "HTTP/1.1 200 OK\r\nContent-Len", HttpFailure::Receive},
};

class NoAnswerTest : public ServerHttpClientTest, public ::testing::WithParamInterface<NoAnswerRow> {};

TEST_P(NoAnswerTest, IsNotAConnectFailure) {
  const auto& row = GetParam();
  // Declared outside the branch so that the listener is still serving when the request is made; it
  // is created only for rows that have bytes to send.
  std::optional<testing::RawTcpListener> raw;
  std::string url = server().base_url() + "/networks/join";
  if (row.raw_reply) {
    raw.emplace(std::string(*row.raw_reply));
    url = fmt::format("http://127.0.0.2:{}/networks/join", raw->port());
  } else {
    server().script_drop("/networks/join");
  }
  auto outcome = post(ServerHttpClient(), url);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), row.kind) << outcome.error().display();
  // The connection had been made, so losing the answer or not understanding it must not be
  // reported as an unreachable server.
  EXPECT_FALSE(outcome.error().is_connect_failure());
}

INSTANTIATE_TEST_SUITE_P(Failures, NoAnswerTest, ::testing::ValuesIn(kNoAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// Once the status line and the headers are in, a body cut short still leaves an answer: its
// status, an empty body and why the body is missing.
struct CutBodyRow {
  std::string_view name;
  std::string_view raw_reply;
  unsigned status;
  std::string_view status_text;
};

// Each reply promises more than it delivers: the first announces 100 bytes and sends 11. In the
// chunked one the size 10 is hexadecimal, so 16 bytes are due and only 5 come.
constexpr std::array kCutBodies = {
    CutBodyRow{"ServerErrorShorterThanItsLength",
               "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\n{\"message\":", 503,
               "503 Service Unavailable"},
    CutBodyRow{"RefusalShorterThanItsLength", "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n{\"mess", 404,
               "404 Not Found"},
    CutBodyRow{"SuccessWithoutAnyOfItsBody", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 200, "200 OK"},
    CutBodyRow{"ChunksEndingEarly", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"vpn", 200,
               "200 OK"},
};

class CutBodyTest : public ServerHttpClientTest, public ::testing::WithParamInterface<CutBodyRow> {};

TEST_P(CutBodyTest, IsAnAnswerWithAnEmptyBodyAndItsReason) {
  const auto& row = GetParam();
  // The listener closes the connection after writing its reply, and that close is what cuts the
  // body short.
  testing::RawTcpListener raw{std::string(row.raw_reply)};
  auto outcome = post(ServerHttpClient(), fmt::format("http://127.0.0.2:{}/networks/join", raw.port()));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->status, row.status);
  EXPECT_EQ(outcome->status_text, row.status_text);
  // The part that did arrive is thrown away, so a caller does not get half a JSON text; the status
  // still tells how the server answered.
  EXPECT_EQ(outcome->body, "");
  ASSERT_TRUE(outcome->body_failure);
  EXPECT_EQ(outcome->body_failure->display(), "reading the answer failed: the connection ended in the middle of the answer");
}

INSTANTIATE_TEST_SUITE_P(Answers, CutBodyTest, ::testing::ValuesIn(kCutBodies),
                         [](const auto& info) { return std::string(info.param.name); });

// The body's bound is the socket's: an answer above the old 8 MB passes whole; one that
// announces more than the bound is read no further and says why.
TEST_F(ServerHttpClientTest, LargeAnswersPassAndOnesOverTheBoundSayWhy) {
  // 10,000,007 bytes: above 8 MB and well below the 32 MiB bound, which is 33,554,432 bytes.
  const std::string large(10 * 1000 * 1000 + 7, 'x');
  server().script("/networks/sync", 200, large);
  auto outcome = post(ServerHttpClient(), server().base_url() + "/networks/sync");
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_FALSE(outcome->body_failure);
  EXPECT_EQ(outcome->body.size(), large.size());

  // Announces one byte more than the bound but sends a single brace, written double because the
  // format string needs it so. The connection then ends early, yet the reason must be the limit,
  // so the announced length is what is judged.
  testing::RawTcpListener raw{fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{{", kServerMessageMax + 1)};
  auto over = post(ServerHttpClient(), fmt::format("http://127.0.0.2:{}/networks/sync", raw.port()));
  const std::string why = "reading the answer failed: the answer is larger than the limit of 32 MiB";
  ASSERT_TRUE(over) << over.error().display();
  EXPECT_EQ(over->status_text, "200 OK");
  EXPECT_EQ(over->body, "");
  ASSERT_TRUE(over->body_failure);
  EXPECT_EQ(over->body_failure->display(), why);
}

struct RequestRefusalRow {
  std::string_view name;
  std::string_view url;
  std::optional<std::string_view> bearer;
  std::string_view display;
};

// The address with a null in its path is written with the sv suffix, which takes the length from
// the literal; a plain literal would end at the null and the row would test an ordinary address.
constexpr std::array kRequestRefusals = {
    RequestRefusalRow{"WebSocketScheme", "ws://127.0.0.2:1/networks/join", std::nullopt,
                      "the request cannot be sent: invalid server address: the scheme must be http or https"},
    RequestRefusalRow{"LineBreakInPath", "http://127.0.0.2:1/a\r\nX: y", std::nullopt,
                      "the request cannot be sent: invalid server address: the address holds control characters"},
    RequestRefusalRow{"UserInfo", "http://me:pw@127.0.0.2:1/networks/join", std::nullopt,
                      "the request cannot be sent: invalid server address: the address must not carry a user name or "
                      "password"},
    RequestRefusalRow{"NulInThePath", "http://127.0.0.2:1/a\0b"sv, std::nullopt,
                      "the request cannot be sent: invalid server address: the address holds control characters"},
    RequestRefusalRow{"LineBreakInToken", "http://127.0.0.2:1/networks/sync", "abc\r\nX-Admin: 1",
                      "the request cannot be sent: the access token holds characters that a header cannot carry"},
};

// Needs no server, because the request is refused before a connection is tried.
class RequestRefusalTest : public ::testing::TestWithParam<RequestRefusalRow> {};

TEST_P(RequestRefusalTest, NothingIsSent) {
  const auto& row = GetParam();
  std::optional<std::string> bearer;
  // The table holds views so that it can be constexpr, while the client takes an owned string, so
  // the token is copied when there is one.
  if (row.bearer) bearer = std::string(*row.bearer);
  auto outcome = post(ServerHttpClient(), std::string(row.url), "{}", bearer);
  ASSERT_FALSE(outcome);
  // The kind separates a refusal from an attempt: had the client tried port 1, a connect failure
  // would be expected instead.
  EXPECT_EQ(outcome.error().kind(), HttpFailure::InvalidRequest);
  EXPECT_FALSE(outcome.error().is_connect_failure());
  EXPECT_EQ(outcome.error().display(), row.display);
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestRefusalTest, ::testing::ValuesIn(kRequestRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

struct TlsRow {
  std::string_view name;
  ServerCertificate certificate;
  bool trust_test_ca;
  std::optional<std::string_view> failure;  // none: the request goes through
};

// The first two rows use the same certificate and differ only in whether the test CA is added; the
// last two add it and change the certificate. Each failing row therefore differs from the good one
// in a single respect.
constexpr std::array kTlsRows = {
    TlsRow{"TrustedCaAndAddressInCertificate", ServerCertificate::trusted, true, std::nullopt},
    TlsRow{"SystemStoreDoesNotKnowTheTestCa", ServerCertificate::trusted, false,
           "TLS handshake with the server failed: certificate verify failed: unable to get local issuer certificate"},
    TlsRow{"UnknownCa", ServerCertificate::unknown_ca, true,
           "TLS handshake with the server failed: certificate verify failed: unable to get local issuer certificate"},
    TlsRow{"CertificateForAnotherHost", ServerCertificate::wrong_host, true,
           "TLS handshake with the server failed: certificate verify failed: IP address mismatch"},
};

class TlsTest : public ServerHttpClientTest, public ::testing::WithParamInterface<TlsRow> {};

TEST_P(TlsTest, ChainAndHostAreChecked) {
  const auto& row = GetParam();
  HttpClientOptions options;
  // Without this the client has only the system's store to check against, which does not hold the
  // test CA.
  if (row.trust_test_ca) options.extra_ca_file = server().ca_file();
  // Set up for the failing rows too, so that a request slipping past the check would be answered
  // and noticed.
  server().script("/networks/join", 200, R"({"ok":true})");
  auto outcome = post(ServerHttpClient(options), server().https_url(row.certificate) + "/networks/join");
  if (!row.failure) {
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->body, R"({"ok":true})");
    return;
  }
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), HttpFailure::TlsHandshake);
  EXPECT_TRUE(outcome.error().is_connect_failure());
  EXPECT_EQ(outcome.error().display(), *row.failure);
  // A failed check must end the exchange during the handshake, before the request and any token in
  // it are sent.
  EXPECT_TRUE(server().requests_to("/networks/join").empty());
}

INSTANTIATE_TEST_SUITE_P(Certificates, TlsTest, ::testing::ValuesIn(kTlsRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerHttpClientTest, MissingCaFileFailsBeforeAnyConnection) {
  HttpClientOptions options;
  options.extra_ca_file = "/nonexistent/ca.pem";
  auto outcome = post(ServerHttpClient(options), server().https_url() + "/networks/join");
  ASSERT_FALSE(outcome);
  // An unreadable CA file is reported with the same kind as a rejected certificate; the client
  // does not quietly go on with the system's store alone.
  EXPECT_EQ(outcome.error().kind(), HttpFailure::TlsHandshake);
}

}  // namespace
}  // namespace vez
