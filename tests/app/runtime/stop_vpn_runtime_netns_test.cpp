// The stop routine over a real adapter and a real UDP socket in a network namespace of the test's
// own: right after the stop, a new join can create the adapter of the same name and bind port
// 51820 again, while a session task still holds the old transport.
#include "vez/runtime/stop_vpn_runtime.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "config_test_support.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/test_support/network_namespace.hpp"
#include "vez/test_support/run_coroutine.hpp"
#include "vez/wintun/adapter_manager.hpp"

namespace vez {
namespace {

using test_support::run_coroutine;

class StopOverARealAdapter : public test_support::NetnsTest {
 protected:
  bool needs_tun() const override { return true; }
};

TEST_F(StopOverARealAdapter, ARejoinCreatesTheSameAdapterAndBindsTheSamePortAtOnce) {
  const std::filesystem::path folder = testing::make_temp_dir();
  ASSERT_FALSE(folder.empty());
  const AppState state = AppState::in_folder(folder);  // no configuration: no disconnect request
  const std::string adapter_name = "RizoDiruvar-stop test " + std::to_string(getpid());

  ns().run([&] {
    const bool done = run_coroutine([&]() -> Task<void> {
      auto created = AdapterManager::create_adapter(adapter_name, VEZ_WINTUN_DRIVER_PATH);
      EXPECT_TRUE(created) << created.error().display();
      if (!created) co_return;
      std::shared_ptr<AdapterManager> adapter = std::move(*created);
      EXPECT_TRUE(adapter->start_session());
      auto bound = co_await UdpTransport::bind(kDefaultListenPort);
      EXPECT_TRUE(bound) << bound.error().display();
      if (!bound) co_return;
      std::shared_ptr<UdpTransport> transport = *bound;
      const KeyPair keys = generate_keypair();
      auto encryptor = std::make_shared<PacketEncryptor>(KeyStore(keys.secret, keys.public_key));
      EventLoopHandle handle =
          co_await start_event_loop(adapter, transport, encryptor, std::make_shared<NoopPort>(), RoutingTable());
      {
        std::lock_guard guard(state.runtime->lock);
        state.runtime->value.emplace(RunningSession{std::move(handle), encryptor, transport});
      }
      adapter.reset();
      // The relay registration and network-change tasks end later; until then they hold the transport.
      const std::shared_ptr<UdpTransport> held_by_a_task = std::move(transport);

      co_await stop_vpn_runtime(state);

      auto again = AdapterManager::create_adapter(adapter_name, VEZ_WINTUN_DRIVER_PATH);
      EXPECT_TRUE(again) << "the adapter of the same name cannot be created again: " << again.error().display();
      if (again) {
        EXPECT_TRUE((*again)->start_session());
      }
      auto rebound = co_await UdpTransport::bind(kDefaultListenPort);
      EXPECT_TRUE(rebound) << "port 51820 is still taken: " << rebound.error().display();
    });
    EXPECT_TRUE(done);
  });
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vez
