/*
 * Checks that copies of AppState share their state: each cell is a lock with a value that all
 * copies point to, while the config path is a plain member of each copy. Single values are read
 * with copy_of and written with replace, which the tests use in place of locking by hand. The peer
 * names, when changed in place, and the runtime cell are reached under the cell's own lock.
 */
#include "vez/state/app_state.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vez {
namespace {

// Values not yet known are empty optionals, which keeps "not determined" apart from a real answer
// such as false for is_cgnat.
TEST(AppState, StartsEmptyWithTheDefaultListenPort) {
  const AppState state = AppState::in_folder("/data/app");
  EXPECT_EQ(state.config_path, std::filesystem::path("/data/app/vizara-vez-config.json"));
  EXPECT_FALSE(copy_of(state.public_endpoint).has_value());
  EXPECT_EQ(copy_of(state.listen_port), 51820);
  EXPECT_TRUE(copy_of(state.peer_names).empty());
  EXPECT_FALSE(copy_of(state.nat_type).has_value());
  EXPECT_FALSE(copy_of(state.is_cgnat).has_value());
  EXPECT_FALSE(copy_of(state.access_token).has_value());
  EXPECT_FALSE(copy_of(state.refresh_token).has_value());
  std::lock_guard guard(state.runtime->lock);
  EXPECT_FALSE(state.runtime->value.has_value());
}

TEST(AppState, CopiesShareEveryCell) {
  AppState state = AppState::in_folder("/data/app");
  AppState task_copy = state;
  task_copy.config_path = "/elsewhere";  // the path is the copy's own

  // The thread owns a copy, which is const inside this lambda; the writes still reach the cells
  // because only the pointers to them are const. The join below orders the writes before the
  // checks.
  std::thread writer([task_copy] {
    replace(task_copy.listen_port, std::uint16_t{40000});
    replace(task_copy.nat_type, std::string("Cone"));
    std::lock_guard guard(task_copy.peer_names->lock);
    task_copy.peer_names->value["10.0.0.2"] = "laptop";
  });
  writer.join();

  EXPECT_EQ(state.config_path, std::filesystem::path("/data/app/vizara-vez-config.json"));
  EXPECT_EQ(copy_of(state.listen_port), 40000);
  EXPECT_EQ(copy_of(state.nat_type), "Cone");
  EXPECT_EQ(copy_of(state.peer_names).at("10.0.0.2"), "laptop");
}

TEST(AppState, RuntimeCellHoldsThePipelineUntilTheStopTakesIt) {
  AppState state = AppState::in_folder("/data/app");
  const AppState session_task = state;
  CancellationToken token;
  {
    std::lock_guard guard(state.runtime->lock);
    state.runtime->value.emplace(
        RunningSession{EventLoopHandle(token, RetainedPorts{}, RetainedDevice{}, RoutingTable(), nullptr, nullptr),
                       nullptr});
  }
  {
    std::lock_guard guard(session_task.runtime->lock);
    ASSERT_TRUE(session_task.runtime->value.has_value());
  }

  std::optional<RunningSession> taken;
  {
    std::lock_guard guard(state.runtime->lock);
    // The exchange leaves the cell empty in the same locked step; moving out of the optional alone
    // would leave it holding a moved-from session.
    taken = std::exchange(state.runtime->value, std::nullopt);
  }
  ASSERT_TRUE(taken.has_value());
  // The handle's token and the local one share their state, so cancelling through the taken
  // session shows in both. This happens after the cell's lock is released.
  taken->pipeline.cancel_token.cancel();
  EXPECT_TRUE(token.is_cancelled());
  std::lock_guard guard(session_task.runtime->lock);
  EXPECT_FALSE(session_task.runtime->value.has_value()) << "a session task still sees a running pipeline";
}

}  // namespace
}  // namespace vez
