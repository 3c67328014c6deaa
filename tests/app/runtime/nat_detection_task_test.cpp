/*
 * Tests the detection of the NAT type and the carrier-grade NAT flag against fake STUN servers,
 * and the claims that decide whose result may be kept. The address check is a plain table; the
 * detection tests run as coroutines that bind a UDP transport, start the servers and then wait for
 * the result. What they share is a pair of cells in the application state, nat_type and is_cgnat.
 * A detection takes a claim before it starts and stores at its end only if that claim still holds;
 * a newer claim or a stop in the meantime makes it report false and leave the cells alone.
 */
#include "vez/runtime/nat_detection_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "captured_log.hpp"
#include "fake_stun_server.hpp"
#include "vez/runtime/stop_vpn_runtime.hpp"
#include "vez/state/app_state.hpp"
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

std::string text_of(const Endpoint& e) { return e.address().to_string() + ":" + std::to_string(e.port()); }

TEST(CarrierGradeNatTest, LocalAddressFirstThenPublicAddress) {
  struct Case {
    const char* name;
    std::optional<const char*> local;
    std::optional<Endpoint> public_endpoint;
    bool expected;
  };
  const std::vector<Case> cases{
      {"cgnat_local_whatever_public", "100.72.1.9", endpoint("203.0.113.5", 40000), true},
      {"cgnat_local_no_public", "100.72.1.9", std::nullopt, true},
      {"private_local_cgnat_public", "192.168.1.20", endpoint("100.64.0.1", 5000), true},
      {"no_local_cgnat_public", std::nullopt, endpoint("100.127.255.255", 1), true},
      {"private_local_public_public", "192.168.1.20", endpoint("203.0.113.5", 40000), false},
      {"private_local_no_public", "192.168.1.20", std::nullopt, false},
      {"nothing_known", std::nullopt, std::nullopt, false},
      {"just_outside_the_range", "100.128.0.0", endpoint("100.63.255.255", 1), false},
      {"ipv6_local", "fd00::1", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<asio::ip::address> local;
    if (c.local) local = asio::ip::make_address(*c.local);
    EXPECT_EQ(carrier_grade_nat(local, c.public_endpoint), c.expected);
  }
}

// Waits (on the coroutine's executor, without blocking a thread) until the cell has a value.
Task<bool> wait_until_filled(const SharedCell<std::optional<std::string>>& cell) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // The limit turns a detection that never stores anything into a failed expectation instead of a
  // hanging test.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (copy_of(cell)) co_return true;
    // Each wait suspends the coroutine for 10 ms, which lets the detection and the fake servers
    // run on the same executor. as_tuple hands a timer error back as a value, ignored here, as the
    // loop looks at the cell again anyway.
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return false;
}

struct Stored {
  std::optional<std::string> nat_type_before;
  std::optional<bool> is_cgnat_before;
  std::optional<std::string> nat_type;
  std::optional<bool> is_cgnat;
};

// Runs the detection detached against fake servers, as the join starts it, and reads the
// application state's cells before and after.
std::optional<Stored> run_detection(FakeStunServer::Script primary, FakeStunServer::Script secondary) {
  const AppState state = AppState::in_folder(std::filesystem::temp_directory_path());
  return run_coroutine([&]() -> Task<Stored> {
    auto executor = co_await asio::this_coro::executor;
    auto bound = co_await UdpTransport::bind(0);
    // ASSERT_TRUE would leave with a plain return, which a coroutine may not contain; hence an
    // EXPECT followed by co_return.
    EXPECT_TRUE(bound.has_value());
    if (!bound) co_return Stored{};
    auto first = FakeStunServer::start(executor, test_support::test_address(0), primary);
    auto second = FakeStunServer::start(executor, test_support::test_address(1), secondary);
    StopOnExit stop{{first, second}};
    start_nat_detection(executor, *bound, state,
                        {.primary = text_of(first->endpoint()),
                         .secondary = text_of(second->endpoint()),
                         .fallback = "127.0.0.4:"});
    // Sets only the two "before" fields; the others stay empty until the wait is over. No co_await
    // stands between the start of the detection and this read.
    Stored out{copy_of(state.nat_type), copy_of(state.is_cgnat)};
    // Only nat_type is waited for, yet is_cgnat is read right after it. The tests therefore also
    // rely on the flag being there by the time the type is seen.
    const bool filled = co_await wait_until_filled(state.nat_type);
    EXPECT_TRUE(filled);
    out.nat_type = copy_of(state.nat_type);
    out.is_cgnat = copy_of(state.is_cgnat);
    co_return out;
  });
}

// Answers after a pause, so that the detection is surely still running when the test looks first.
FakeStunServer::Script slowly_maps_to(Endpoint mapped, std::chrono::milliseconds delay = 100ms) {
  return [mapped, delay](FakeStunServer& server, Bytes request, Endpoint from) -> Task<void> {
    // The answer repeats the transaction id of the request, by which a STUN client matches the
    // two.
    const Bytes answer = testing::success_answer(testing::transaction_id_of(request), mapped);
    co_await server.pause(delay);
    co_await server.send(answer, from);
  };
}

TEST(DetectNatTypeTest, FillsBothCellsWhenItEnds) {
  testing::CapturedLog log;
  // The public address lies in 100.64.0.0/10, so the flag is true whatever this machine's local
  // address is; the two servers see different ports.
  auto stored = run_detection(slowly_maps_to(endpoint("100.64.0.1", 5000)), slowly_maps_to(endpoint("100.64.0.1", 5001)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->nat_type_before, std::nullopt);
  EXPECT_EQ(stored->is_cgnat_before, std::nullopt);
  // One socket seen at port 5000 by the first server and at 5001 by the second has a mapping that
  // depends on the destination.
  EXPECT_EQ(stored->nat_type, "Symmetric");
  EXPECT_EQ(stored->is_cgnat, true);

  // Counted rather than just looked for, so that a second completion line fails the test too.
  int completed = 0;
  for (const auto& line : log.lines()) {
    if (line.message == "Background NAT detection completed successfully.") {
      ++completed;
      EXPECT_EQ(line.level, log::Level::Info);
      EXPECT_EQ(line.target, "ostrel_vpn");
    }
  }
  EXPECT_EQ(completed, 1);
}

// Both servers report port 5000, so the mapping does not depend on the destination. The servers
// may answer at once because the "before" values are not checked here.
TEST(DetectNatTypeTest, SameMappingReadsAsCone) {
  auto stored = run_detection(FakeStunServer::maps_to(endpoint("100.64.0.1", 5000)),
                              FakeStunServer::maps_to(endpoint("100.64.0.1", 5000)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->nat_type, "Cone");
  EXPECT_EQ(stored->is_cgnat, true);
}

TEST(DetectNatTypeTest, FailedTestsReadAsConeWithoutAWarning) {
  testing::CapturedLog log;
  // The primary never answers: the discovery and the first query both time out.
  auto stored = run_detection(FakeStunServer::silent(), FakeStunServer::maps_to(endpoint("203.0.113.5", 1)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->nat_type, "Cone");
  // Without an answer from the primary the flag rests on this machine's own address, so only its
  // presence can be checked.
  EXPECT_TRUE(stored->is_cgnat.has_value());
  for (const auto& line : log.lines()) EXPECT_NE(line.level, log::Level::Warn) << line.message;
}

// A state of its own: the stop finds no stored configuration and sends nothing.
struct OwnState {
  // The process id keeps test processes running side by side out of each other's folder. Within
  // one process the name is the same each time, so one instance must be gone before the next is
  // made.
  OwnState() : folder(std::filesystem::temp_directory_path() / ("vez-nat-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(folder);
    state = AppState::in_folder(folder);
  }
  ~OwnState() { std::filesystem::remove_all(folder); }
  std::filesystem::path folder;
  AppState state;
};

// Servers `first` and `first + 1` of the test addresses, both slowly mapping to `mapped` and
// `mapped_second`.
struct ServerPair {
  std::shared_ptr<FakeStunServer> primary;
  std::shared_ptr<FakeStunServer> secondary;
  StunServers texts() const {
    return {.primary = text_of(primary->endpoint()), .secondary = text_of(secondary->endpoint()), .fallback = "127.0.0.4:"};
  }
};
ServerPair start_servers(const asio::any_io_executor& executor, unsigned first, FakeStunServer::Script primary,
                         FakeStunServer::Script secondary) {
  // A pair takes two neighbouring addresses, so pairs that live at the same time need numbers two
  // apart: 0 uses 0 and 1, 2 uses 2 and 3.
  return {FakeStunServer::start(executor, test_support::test_address(first), std::move(primary)),
          FakeStunServer::start(executor, test_support::test_address(first + 1), std::move(secondary))};
}

TEST(DetectNatTypeTest, StopDuringTheDetectionLeavesTheCellsEmpty) {
  testing::CapturedLog log;
  OwnState own;
  const AppState& state = own.state;
  auto stored = run_coroutine([&]() -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto bound = co_await UdpTransport::bind(0);
    EXPECT_TRUE(bound.has_value());
    // The test expects false, so true makes a failed bind show up there as well.
    if (!bound) co_return true;
    auto servers = start_servers(executor, 0, slowly_maps_to(endpoint("100.64.0.1", 5000)),
                                 slowly_maps_to(endpoint("100.64.0.1", 5001)));
    StopOnExit stop{{servers.primary, servers.secondary}};
    // Claimed before either task runs, so that the stop finds a claim to void.
    const std::uint64_t claim = claim_nat_cells(state);
    // The && operator runs both tasks concurrently and waits for both. The stop contributes no
    // value, so the result is the detection's own: whether it stored its report.
    co_return co_await (detect_and_store_nat(*bound, state, claim, servers.texts()) && stop_vpn_runtime(state, {}));
  });
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
  EXPECT_EQ(copy_of(state.nat_type), std::nullopt);
  EXPECT_EQ(copy_of(state.is_cgnat), std::nullopt);
  for (const auto& line : log.lines()) EXPECT_NE(line.message, "Background NAT detection completed successfully.");
}

// Two joins one after the other, the first one's detection slower: the second one's values stay,
// whichever ends last. A stop between them voids the first one's claim as well.
TEST(DetectNatTypeTest, ALaterJoinsValuesSurviveTheFirstsLateDetection) {
  struct Case {
    const char* name;
    bool stop_between;
  };
  for (const Case c : {Case{"join_after_join", false}, Case{"join_after_a_stop", true}}) {
    SCOPED_TRACE(c.name);
    OwnState own;
    const AppState& state = own.state;
    auto results = run_coroutine([&]() -> Task<std::tuple<bool, bool>> {
      using namespace asio::experimental::awaitable_operators;
      auto executor = co_await asio::this_coro::executor;
      auto first = co_await UdpTransport::bind(0);
      auto second = co_await UdpTransport::bind(0);
      EXPECT_TRUE(first && second);
      if (!first || !second) co_return std::tuple{false, false};
      // The first join sees a symmetric NAT, slowly; the second a cone, at once.
      auto slow = start_servers(executor, 0, slowly_maps_to(endpoint("100.64.0.1", 5000), 400ms),
                                slowly_maps_to(endpoint("100.64.0.1", 5001), 400ms));
      auto quick = start_servers(executor, 2, FakeStunServer::maps_to(endpoint("203.0.113.5", 7000)),
                                 FakeStunServer::maps_to(endpoint("203.0.113.5", 7000)));
      StopOnExit stop{{slow.primary, slow.secondary, quick.primary, quick.secondary}};
      // The order of the claims is what counts, so the first one is taken here, before second_join
      // can take its own.
      const std::uint64_t first_claim = claim_nat_cells(state);
      auto first_task = detect_and_store_nat(*first, state, first_claim, slow.texts());
      // The closure is kept in a local variable because the coroutine reaches its captures through
      // it and needs them until it ends.
      auto second_join = [&]() -> Task<bool> {
        if (c.stop_between) co_await stop_vpn_runtime(state, {});
        const std::uint64_t second_claim = claim_nat_cells(state);
        co_return co_await detect_and_store_nat(*second, state, second_claim, quick.texts());
      };
      // The quick detection stores Cone while the slow servers still hold back their answers for
      // 400 ms. The first one then ends with Symmetric, finds its claim outdated and returns
      // false.
      auto [first_stored, second_stored] = co_await (std::move(first_task) && second_join());
      co_return std::tuple{first_stored, second_stored};
    });
    ASSERT_TRUE(results);
    EXPECT_FALSE(std::get<0>(*results));
    EXPECT_TRUE(std::get<1>(*results));
    EXPECT_EQ(copy_of(state.nat_type), "Cone");
    EXPECT_TRUE(copy_of(state.is_cgnat).has_value());
  }
}

// A join that starts while a stop is still under way keeps what its detection stored: the stop's
// emptying at its end leaves a later claim's values alone.
TEST(DetectNatTypeTest, StopsEmptyingSparesAClaimMadeDuringIt) {
  OwnState own;
  const AppState& state = own.state;
  // Plays the steps of a stop and a join by hand, so the order is fixed without timing: the stop
  // voids, the join claims and stores, the stop empties with its older number.
  const std::uint64_t voided = void_nat_claims(state);
  const std::uint64_t claim = claim_nat_cells(state);
  EXPECT_TRUE(store_nat_report(state, claim, NatReport{.nat_type = NatType::Cone, .is_cgnat = false}));
  clear_nat_cells(state, voided);
  EXPECT_EQ(copy_of(state.nat_type), "Cone");
  EXPECT_EQ(copy_of(state.is_cgnat), false);
  // The new voiding comes after the join's claim, so this time the emptying applies to its values.
  clear_nat_cells(state, void_nat_claims(state));
  EXPECT_EQ(copy_of(state.nat_type), std::nullopt);
  EXPECT_EQ(copy_of(state.is_cgnat), std::nullopt);
}

}  // namespace
}  // namespace vez
