/*
 * Runs the STUN client over UDP sockets against fake servers whose scripts decide what comes back
 * for a request. A typical test starts a coroutine that binds a transport, starts the servers,
 * calls the client and returns the outcome as text; the checks on that text then run outside the
 * coroutine. The tests move from address resolution, through a single request on a locked channel,
 * to the discovery and NAT detection built on both. Scripts refer to test locals, so what they
 * capture has to live until the servers are done, and servers must be started before their
 * endpoints can be given to the client.
 */
#include "vez/transport/stun_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "captured_log.hpp"
#include "fake_stun_server.hpp"
#include "stun_test_helpers.hpp"
#include "vez/test_support/run_coroutine.hpp"
#include "vez/test_support/test_address.hpp"

namespace vez {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Bytes;
using testing::endpoint;
using testing::FakeStunServer;
using testing::StopOnExit;
using test_support::run_coroutine;
using test_support::test_address;
using testing::bind_transport;
using testing::describe;
using testing::text_of;

// A success answer whose only address attribute is an IPv6 XOR-MAPPED-ADDRESS.
Bytes ipv6_only_answer(const stun::TransactionId& id) {
  // Reserved byte, family 2 (IPv6), then the port bytes 0x9c40; the loop appends the 16 address
  // bytes.
  Bytes v6{0, 0x02, 0x9c, 0x40};
  for (int i = 0; i < 16; ++i) v6.push_back(static_cast<std::uint8_t>(i));
  return testing::stun_message(stun::kBindingSuccessResponse, id, {{stun::kXorMappedAddress, v6}});
}

// STUN-looking junk: by turns an answer to another request and a request with the same ID.
Bytes junk_datagram(int i, const Bytes& request) {
  // Each kind fails on one point only: for even `i` the type is right but the ID is new, for odd
  // `i` the ID is right but the type is a request. A reader that skipped either check would take
  // one of them for an answer.
  if (i % 2 == 0) return testing::success_answer(stun::new_transaction_id(), endpoint("198.51.100.9", 9));
  return testing::stun_message(stun::kBindingRequest, testing::transaction_id_of(request));
}

// The text `describe` gives for a wait that ran out. Datagrams the client ignores lead to this
// same text, so the tables below use it for "rejected" as well as for "nothing came".
const std::string kTimedOut = R"(ReceiveError("STUN request timed out"))";

// Turns either outcome of `resolve_server` into one string, so an address where a failure was due,
// or the reverse, shows up as a plain mismatch. The last check covers `ipv4_endpoints`, which
// filters such a result.
TEST(StunServersTest, ResolvesHostAndPortTexts) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    std::string expected;  // the endpoints, or the failure's text
  };
  const std::vector<Case> cases{
      {"127.0.0.2:3478", "127.0.0.2:3478"},
      {"[::1]:3478", "::1:3478"},
      {"127.0.0.2:99999", "invalid port value"},
      {"127.0.0.2:", "invalid port value"},
      {"127.0.0.2:34x", "invalid port value"},
      {"127.0.0.2", "invalid socket address"},
      // The name is the whole text before the port, not the part up to a NUL; no control
      // character reaches the resolver (nor a name query on the network).
      {"127.0.0.2\0junk:3478"sv, "the address holds control characters"},
      {"127.0.0.2:3478\0"sv, "the address holds control characters"},
      {"127.0.0.2\r\n:3478", "the address holds control characters"},
      {"relay\tname.test:3478", "the address holds control characters"},
      {"[::1\x7f]:3478", "the address holds control characters"},
      {"\x1b" "127.0.0.2:3478", "the address holds control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto resolved = run_coroutine([&]() { return resolve_server(c.text); });
    // Two layers of result: the outer one is from `run_coroutine`, the inner one from
    // `resolve_server`. The outer must hold before it is dereferenced below.
    ASSERT_TRUE(resolved);
    std::string got;
    if (*resolved) {
      // Endpoints are joined with spaces, so an unexpected extra endpoint fails the comparison
      // too.
      for (const auto& e : **resolved) got += (got.empty() ? "" : " ") + text_of(e);
    } else {
      got = resolved->error();
    }
    EXPECT_EQ(got, c.expected);
  }
  // The IPv4 addresses stand in descending order on purpose of the check: the result must keep .3
  // before .2, so a filter that also sorted would fail.
  const std::vector<Endpoint> mixed{Endpoint(asio::ip::make_address("::1"), 1), endpoint("127.0.0.3", 2),
                                    endpoint("127.0.0.2", 3)};
  EXPECT_EQ(ipv4_endpoints(mixed), (std::vector<Endpoint>{endpoint("127.0.0.3", 2), endpoint("127.0.0.2", 3)}));
}

// What a case's script may use besides the request: the client's transport (to close it) and a
// second server socket (to answer from another source).
struct ScriptContext {
  // Shared ownership lets a script keep the transport or the second server by copying the pointer
  // out of the context.
  std::shared_ptr<UdpTransport> transport;
  std::shared_ptr<FakeStunServer> other;
};

// Each case gets a new transport and two new servers. An unsuitable datagram must not end the
// request early: it is passed over and the wait goes on, so those cases end in the timeout text
// unless a matching answer follows.
TEST(SendBindingRequestTest, AcceptsOnlyTheAnswerToItsRequest) {
  using MakeScript = std::function<FakeStunServer::Script(ScriptContext)>;
  // The scripts below hold this by reference, so it has to stay in scope until the loop over the
  // cases has finished.
  const Endpoint mapped = endpoint("203.0.113.5", 40000);
  struct Case {
    std::string name;
    MakeScript script;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"answer_to_the_request", [&](ScriptContext) { return FakeStunServer::maps_to(mapped); }, "203.0.113.5:40000"},
      {"stale_answer_then_the_answer",
       [&](ScriptContext) {
         return [&](FakeStunServer& server, Bytes request, Endpoint from) -> Task<void> {
           stun::TransactionId stale = testing::transaction_id_of(request);
           stale[0] ^= 0xff;
           const Bytes stale_answer = testing::success_answer(stale, endpoint("198.51.100.1", 1));
           const Bytes answer = testing::success_answer(testing::transaction_id_of(request), mapped);
           co_await server.send(stale_answer, from);
           co_await server.send(answer, from);
         };
       },
       "203.0.113.5:40000"},
      {"answer_from_another_source",
       [&](ScriptContext context) {
         // `other` is copied into the script because `context` is a parameter of the outer lambda
         // and is gone by the time the script runs. The answer leaves from a socket that was never
         // asked, yet success is expected: an answer is matched by its transaction ID, not by its
         // source.
         return [&, other = context.other](FakeStunServer&, Bytes request, Endpoint from) -> Task<void> {
           const Bytes answer = testing::success_answer(testing::transaction_id_of(request), mapped);
           co_await other->send(answer, from);
         };
       },
       "203.0.113.5:40000"},
      {"only_an_answer_to_another_request",
       [&](ScriptContext) {
         return [&](FakeStunServer& server, Bytes request, Endpoint from) -> Task<void> {
           stun::TransactionId other = testing::transaction_id_of(request);
           // One bit of the last byte differs here, where the stale case changes the first byte,
           // so a comparison that covers only part of the 12 bytes is caught at either end.
           other[11] ^= 1;
           const Bytes answer = testing::success_answer(other, mapped);
           co_await server.send(answer, from);
         };
       },
       kTimedOut},
      {"binding_error_response",
       [&](ScriptContext) {
         return [](FakeStunServer& server, Bytes request, Endpoint from) -> Task<void> {
           // 0x0111 is the Binding error response type. It carries the right ID, yet the request
           // is expected to run into its timeout rather than fail at once.
           const Bytes error_response = testing::stun_message(0x0111, testing::transaction_id_of(request));
           co_await server.send(error_response, from);
         };
       },
       kTimedOut},
      {"ipv6_only_answer",
       [&](ScriptContext) {
         return [](FakeStunServer& server, Bytes request, Endpoint from) -> Task<void> {
           // Type and ID both match here; the lack of an IPv4 address alone makes the client go on
           // waiting.
           const Bytes answer = ipv6_only_answer(testing::transaction_id_of(request));
           co_await server.send(answer, from);
         };
       },
       kTimedOut},
      {"no_answer", [](ScriptContext) { return FakeStunServer::silent(); }, kTimedOut},
      {"transport_closed_during_the_wait",
       [](ScriptContext context) {
         // Closing from within the script ensures the request has already reached the server, so
         // the client is past its send. The expected text differs from the timeout, which shows
         // that the close itself ended the wait.
         return [transport = context.transport](FakeStunServer&, Bytes, Endpoint) -> Task<void> {
           transport->close();
           co_return;
         };
       },
       R"(ReceiveError("STUN channel closed"))"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run_coroutine([&]() -> Task<std::string> {
      auto executor = co_await asio::this_coro::executor;
      auto transport = co_await bind_transport();
      // A coroutine cannot contain the plain `return` that the ASSERT macros expand to, so a
      // failed setup step returns a marker text, which then fails the comparison with the expected
      // one.
      if (!transport) co_return "no transport";
      // Started before `server`, because the script of `server` is made from a context that
      // already holds it. It answers nothing by itself and sends only when a script uses it.
      auto other = FakeStunServer::start(executor, test_address(1), FakeStunServer::silent());
      auto server = FakeStunServer::start(executor, test_address(0), c.script({transport, other}));
      // Declared after both servers and before the channel, so on any later exit, "no channel"
      // included, the channel is released first and the servers' pointers last.
      StopOnExit stop{{server, other}};
      // `send_binding_request` works on a channel that its caller has locked; the lock is held
      // here until the coroutine ends.
      auto channel = co_await transport->lock_stun_channel();
      if (!channel) co_return "no channel";
      const auto result = co_await send_binding_request(server->endpoint(), *channel);
      co_return describe(result);
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.expected);
  }
}

// Measures the wait as well as its result, since a wait restarted by junk would end in the same
// timeout text, only later.
TEST(SendBindingRequestTest, JunkEvery300MsDoesNotExtendTheWait) {
  using Clock = std::chrono::steady_clock;
  struct Outcome {
    std::string result;
    Clock::duration elapsed{};
    // When each junk datagram went out, from the send of the request; those sent before the
    // wait ended.
    std::vector<Clock::duration> junk_during_wait;
  };
  auto outcome = run_coroutine([]() -> Task<Outcome> {
    auto transport = co_await bind_transport();
    if (!transport) co_return Outcome{"no transport"};
    // Written by the server's script and read by the test's coroutine. Both own it through the
    // shared pointer because the script still has datagrams to send when the wait ends.
    struct JunkSent {
      std::mutex mutex;
      std::vector<Clock::time_point> times;
    };
    auto junk_sent = std::make_shared<JunkSent>();
    // Never answers the request; sends STUN-looking datagrams to its sender every 300 ms (six of
    // them), on past the end of the wait. A wait that started again on any of them would end 1 s
    // after the last one it received, so it must end less than 1 s after the last one sent before
    // its end. That holds however late a loaded machine runs the server's pauses, as long as a
    // second one went out during the wait.
    const auto executor = co_await asio::this_coro::executor;
    auto server = FakeStunServer::start(
        executor, test_address(0),
        [junk_sent](FakeStunServer& self, Bytes request, Endpoint from) -> Task<void> {
          for (int i = 0; i < 6; ++i) {
            const Bytes junk = junk_datagram(i, request);
            {
              // The inner block releases the lock before the `co_await` below; a mutex held across
              // a suspension would block the reader and might be unlocked on another thread.
              const std::lock_guard lock(junk_sent->mutex);
              // Taken before the send, so the recorded time is never later than the arrival. A
              // wait restarted by this datagram would therefore end at least 1 s after the
              // recorded time, which the upper bound below relies on.
              junk_sent->times.push_back(Clock::now());
            }
            co_await self.send(junk, from);
            co_await self.pause(300ms);
          }
        });
    StopOnExit stop{{server}};
    auto channel = co_await transport->lock_stun_channel();
    if (!channel) co_return Outcome{"no channel"};
    // Read after binding and locking, so their cost is left out, and before the send, so the
    // measured time cannot come out shorter than the wait itself.
    const auto start = Clock::now();
    auto result = co_await send_binding_request(server->endpoint(), *channel);
    const auto end = Clock::now();
    Outcome out{describe(result), end - start, {}};
    // The script may still be adding times at this point.
    const std::lock_guard lock(junk_sent->mutex);
    for (const auto sent : junk_sent->times) {
      // Junk sent after the end cannot have prolonged the wait, and counting it would loosen the
      // bound.
      if (sent < end) out.junk_during_wait.push_back(sent - start);
    }
    co_return out;
  });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->result, kTimedOut);
  // The wait is 1 s from the send, whatever arrives meanwhile.
  EXPECT_GE(outcome->elapsed, 1s);
  // With just the first datagram, sent near 0 ms, the bound below would lie about 1 s after the
  // request, and a correct wait of at least 1 s could miss it. This check also keeps `back()` off
  // an empty vector.
  ASSERT_GE(outcome->junk_during_wait.size(), 2u) << "the server's pauses ran too late to tell";
  // With punctual pauses, junk goes out at 0, 300, 600 and 900 ms before the wait ends near 1000
  // ms, well under the bound of 1900 ms. A wait restarted by the 900 ms datagram could not end
  // before 1900 ms.
  EXPECT_LT(outcome->elapsed, outcome->junk_during_wait.back() + 1s)
      << "the wait started again on junk sent "
      << std::chrono::duration_cast<std::chrono::milliseconds>(outcome->junk_during_wait.back()).count()
      << " ms after the request";
}

TEST(SendBindingRequestTest, RefusedSendIsASendError) {
  // Returns the error itself instead of its description, because the end of the text comes from
  // the system and only its prefix can be compared exactly.
  auto got = run_coroutine([]() -> Task<NetworkResult<Endpoint>> {
    auto transport = co_await bind_transport();
    // A different kind from the expected SendError, so a failed bind cannot pass for the refused
    // send.
    if (!transport) co_return std::unexpected(NetworkError(NetworkError::BindError, "no transport"));
    auto channel = co_await transport->lock_stun_channel();
    // An IPv6 destination on the IPv4 socket: the system refuses the send.
    co_return co_await send_binding_request(Endpoint(asio::ip::make_address("::1"), 3478), *channel);
  });
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind(), NetworkError::SendError);
  EXPECT_TRUE(got->error().text().starts_with("Failed to send STUN request: ")) << got->error().text();
  // Something must follow the prefix, so the system's reason is not lost.
  EXPECT_GT(got->error().text().size(), std::string_view("Failed to send STUN request: ").size());
}

// Both cases fail before a request could go out, so no fake server is started. The first text does
// not resolve at all; the second resolves, but leaves nothing once IPv6 endpoints are dropped.
TEST(DiscoverPublicEndpointTest, ResolutionFailures) {
  struct Case {
    std::string primary;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"127.0.0.2:99999", R"(SendError("Failed to resolve STUN server: invalid port value"))"},
      {"[::1]:3478", R"(SendError("No IPv4 addresses found for STUN server"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.primary);
    auto got = run_coroutine([&]() -> Task<std::string> {
      auto transport = co_await bind_transport();
      if (!transport) co_return "no transport";
      StunClient client(transport, {.primary = c.primary});
      const auto result = co_await client.discover_public_endpoint();
      co_return describe(result);
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.expected);
  }
}

// Two discoveries on one transport at once: the second request goes out only after the first has
// its answer, because each holds the STUN lock for its whole exchange.
TEST(DiscoverPublicEndpointTest, ExchangesOnOneTransportNeverOverlap) {
  using namespace asio::experimental::awaitable_operators;
  auto got = run_coroutine([]() -> Task<std::vector<std::string>> {
    auto transport = co_await bind_transport();
    if (!transport) co_return std::vector<std::string>{"no transport"};
    const auto executor = co_await asio::this_coro::executor;
    auto server = FakeStunServer::start(executor, test_address(0),
                                        [](FakeStunServer& s, Bytes request, Endpoint from) -> Task<void> {
                                          const Bytes answer = testing::success_answer(
                                              testing::transaction_id_of(request), endpoint("203.0.113.5", 40000));
                                          // The delay gives a second request time to arrive before
                                          // the first answer, if nothing held it back.
                                          co_await s.pause(200ms);
                                          co_await s.send(answer, from);
                                        });
    StopOnExit stop{{server}};
    StunClient client(transport, {.primary = text_of(server->endpoint())});
    // `&&` runs both discoveries concurrently and resumes once both have finished.
    auto [first, second] = co_await (client.discover_public_endpoint() && client.discover_public_endpoint());
    EXPECT_EQ(describe(first), "203.0.113.5:40000");
    EXPECT_EQ(describe(second), "203.0.113.5:40000");
    co_return server->events();
  });
  ASSERT_TRUE(got);
  // Overlapping exchanges would put two "request" entries before the first "answer".
  EXPECT_EQ(*got, (std::vector<std::string>{"request", "answer", "request", "answer"}));
}

// Checks the verdict together with how many requests each server received, which shows the path
// taken: a right verdict reached by asking the wrong server still fails.
TEST(DetectSymmetricNatTest, ComparesTheMappingsOfTwoServers) {
  struct Case {
    std::string name;
    FakeStunServer::Script primary;
    FakeStunServer::Script secondary;
    FakeStunServer::Script fallback;
    std::string primary_text;  // empty: the primary fake server's endpoint
    // Empty has the same meaning for these two as for the primary. A given text replaces the
    // running server's endpoint, so that server should then see no request.
    std::string secondary_text;
    std::string fallback_text;
    std::string expected;
    std::array<int, 3> requests;  // primary, secondary, fallback
    // Marks a "false" that is a default rather than a measurement. The verdict and the counts {1,
    // 1, 0} are the same as for two equal mappings, so the warning is all that tells these cases
    // apart.
    bool warns = false;
  };
  const Endpoint a = endpoint("203.0.113.5", 40000);
  auto maps = [](Endpoint e) { return FakeStunServer::maps_to(e); };
  const auto silent = FakeStunServer::silent();
  // The fallback is used when the secondary does not resolve: its port 40002 against the primary's
  // 40000 gives "true" with counts {1, 0, 1}. It is not used when the secondary resolves to IPv6
  // only or stays silent; in those cases the fallback would answer if asked, so a wrong turn would
  // show as a count of 1. A failure at the primary ends the detection before the secondary is
  // asked.
  const std::vector<Case> cases{
      {"same_mapping_is_cone", maps(a), maps(a), silent, "", "", "", "false", {1, 1, 0}},
      {"other_port_is_symmetric", maps(a), maps(endpoint("203.0.113.5", 40001)), silent, "", "", "", "true", {1, 1, 0}},
      {"other_address_is_symmetric", maps(a), maps(endpoint("203.0.113.6", 40000)), silent, "", "", "", "true",
       {1, 1, 0}},
      {"secondary_unresolvable_uses_fallback", maps(a), silent, maps(endpoint("203.0.113.5", 40002)), "",
       "127.0.0.3:99999", "", "true", {1, 0, 1}},
      {"secondary_and_fallback_unresolvable", maps(a), silent, silent, "", "127.0.0.3:99999", "127.0.0.4:",
       R"(SendError("Failed to resolve secondary STUN server: invalid port value"))", {1, 0, 0}},
      {"secondary_ipv6_only_fallback_not_tried", maps(a), silent, maps(a), "", "[::1]:3478", "",
       R"(SendError("No IPv4 addresses found for secondary STUN server"))", {1, 0, 0}},
      {"second_query_times_out_is_cone", maps(a), silent, maps(a), "", "", "", "false", {1, 1, 0}, true},
      {"first_query_times_out", silent, maps(a), maps(a), "", "", "", kTimedOut, {1, 0, 0}},
      {"primary_unresolvable", maps(a), maps(a), maps(a), "127.0.0.2:99999", "", "",
       R"(SendError("Failed to resolve STUN server: invalid port value"))", {0, 0, 0}},
      {"primary_ipv6_only", maps(a), maps(a), maps(a), "[::1]:3478", "", "",
       R"(SendError("No IPv4 addresses for primary STUN server"))", {0, 0, 0}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, before the client runs, so that the warnings counted below belong
    // to this case.
    testing::CapturedLog log;
    auto got = run_coroutine([&]() -> Task<std::pair<std::string, std::array<int, 3>>> {
      auto executor = co_await asio::this_coro::executor;
      auto transport = co_await bind_transport();
      if (!transport) co_return std::pair{std::string("no transport"), std::array<int, 3>{}};
      auto primary = FakeStunServer::start(executor, test_address(0), c.primary);
      auto secondary = FakeStunServer::start(executor, test_address(1), c.secondary);
      auto fallback = FakeStunServer::start(executor, test_address(2), c.fallback);
      StopOnExit stop{{primary, secondary, fallback}};
      StunServers servers{
          .primary = c.primary_text.empty() ? text_of(primary->endpoint()) : c.primary_text,
          .secondary = c.secondary_text.empty() ? text_of(secondary->endpoint()) : c.secondary_text,
          .fallback = c.fallback_text.empty() ? text_of(fallback->endpoint()) : c.fallback_text,
      };
      StunClient client(transport, servers);
      const auto symmetric = co_await client.detect_symmetric_nat();
      const std::string result = describe(symmetric);
      // The counts are read while the servers still exist; they are released when this coroutine
      // ends.
      co_return std::pair{result, std::array<int, 3>{primary->requests(), secondary->requests(), fallback->requests()}};
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, c.expected);
    EXPECT_EQ(got->second, c.requests);

    std::vector<testing::LogLine> warns;
    for (const auto& line : log.lines()) {
      if (line.level == log::Level::Warn) warns.push_back(line);
    }
    if (c.warns) {
      // Must stop the test on a mismatch, since `warns[0]` is read next.
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0].target, "infrastructure::transport::stun_client");
      EXPECT_EQ(warns[0].message,
                "Failed secondary STUN query for Symmetric NAT detection: ReceiveError(\"STUN request timed out\"). "
                "Defaulting to Cone NAT.");
    } else {
      EXPECT_TRUE(warns.empty());
    }
  }
}

}  // namespace
}  // namespace vez
