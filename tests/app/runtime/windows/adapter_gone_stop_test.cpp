// The stop of a session whose adapter goes away, on Windows: a session over our in-memory test
// driver (wintun.dll beside the test) with its real pipeline and UDP socket, stored as the running
// session; the driver then takes the adapter away (its end of file, as when the adapter is
// disabled or removed). The egress loop's one line, and the whole stop once.
#include "vez/runtime/adapter_gone_stop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "captured_log.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/test_support/run_coroutine.hpp"
#include "vez/test_support/private_temp_folder.hpp"
#include "vez/runtime/stop_vpn_runtime.hpp"
#include "vez/wintun/adapter_manager.hpp"

namespace vez {
namespace {

using test_support::run_coroutine;

bool session_stored(const AppState& state) {
  std::lock_guard guard(state.runtime->lock);
  return state.runtime->value.has_value();
}

std::vector<std::string> warnings_and_errors(const testing::CapturedLog& log) {
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    if (line.level == log::Level::Warn || line.level == log::Level::Error) lines.push_back(line.message);
  }
  return lines;
}

int stops_in(const testing::CapturedLog& log) {
  return static_cast<int>(std::ranges::count_if(
      log.lines(), [](const testing::LogLine& line) { return line.message == "Stopping VPN runtime..."; }));
}

// A folder of its own (no configuration: the stop sends no disconnect request) and the log.
class AdapterGoneStopWindows : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(folder_.empty()); }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Creates the adapter, starts its pipeline over a UDP socket and stores it as the running
  // session; the session as its tasks own it.
  Task<std::optional<OwnSession>> start_session() {
    auto created = AdapterManager::create_adapter("RizoDiruvar-gone test");
    EXPECT_TRUE(created) << created.error().display();
    if (!created) co_return std::nullopt;
    std::shared_ptr<AdapterManager> adapter = std::move(*created);
    EXPECT_TRUE(adapter->start_session());
    auto bound = co_await UdpTransport::bind(0);
    EXPECT_TRUE(bound) << bound.error().display();
    if (!bound) co_return std::nullopt;
    const KeyPair keys = generate_keypair();
    auto encryptor = std::make_shared<PacketEncryptor>(KeyStore(keys.secret, keys.public_key));
    EventLoopHandle handle =
        co_await start_event_loop(adapter, *bound, encryptor, std::make_shared<NoopPort>(), RoutingTable());
    std::lock_guard guard(state_.runtime->lock);
    state_.runtime->value.emplace(RunningSession{std::move(handle), encryptor, *bound});
    co_return OwnSession(state_.runtime, state_.runtime->value->id, state_.runtime->value->pipeline.cancel_token);
  }

  std::filesystem::path folder_ = testing::make_private_temp_folder("vez-adapter-gone-");
  AppState state_ = AppState::in_folder(folder_);
  testing::CapturedLog log_;
};

TEST_F(AdapterGoneStopWindows, TheDriversEndOfFileStopsTheSessionOnce) {
  const bool done = run_coroutine([&]() -> Task<void> {
    const auto session = co_await start_session();
    if (!session) co_return;
    HMODULE driver = ::GetModuleHandleW(L"wintun.dll");
    using RemoveAdapter = BOOL (*)();
    const auto remove_adapter =
        driver != nullptr ? reinterpret_cast<RemoveAdapter>(reinterpret_cast<void*>(::GetProcAddress(driver, "VezTestRemoveAdapter"))) : nullptr;
    EXPECT_NE(remove_adapter, nullptr) << "the test driver is not the one loaded";
    if (remove_adapter == nullptr) co_return;
    const auto executor = co_await boost::asio::this_coro::executor;
    start_adapter_gone_stop(executor, state_, *session);

    boost::asio::steady_timer timer(executor);
    // Nothing happens while the adapter is there.
    timer.expires_after(std::chrono::milliseconds(200));
    co_await timer.async_wait(boost::asio::use_awaitable);
    EXPECT_TRUE(session_stored(state_));

    remove_adapter();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (session_stored(state_) && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_FALSE(session_stored(state_)) << "the session still runs after its adapter has gone";
    // Long enough for a retry loop or a second stop to show.
    timer.expires_after(std::chrono::milliseconds(500));
    co_await timer.async_wait(boost::asio::use_awaitable);
  });
  EXPECT_TRUE(done);
  EXPECT_EQ(warnings_and_errors(log_),
            (std::vector<std::string>{
                "Tunnel adapter gone (The network adapter was disabled or removed): stopping the VPN session"}));
  EXPECT_EQ(stops_in(log_), 1);
}

// A stop that came first leaves nothing to the adapter-gone stop: the session is stopped once.
TEST_F(AdapterGoneStopWindows, NothingAfterAStopThatCameFirst) {
  const bool done = run_coroutine([&]() -> Task<void> {
    const auto session = co_await start_session();
    if (!session) co_return;
    start_adapter_gone_stop(co_await boost::asio::this_coro::executor, state_, *session);
    co_await stop_vpn_runtime(state_);
    EXPECT_FALSE(co_await stop_own_session(state_, session->id()));
  });
  EXPECT_TRUE(done);
  EXPECT_EQ(warnings_and_errors(log_), std::vector<std::string>{});
  EXPECT_EQ(stops_in(log_), 1);
}

}  // namespace
}  // namespace vez
