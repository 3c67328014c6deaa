#include "vez/async/helper_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vez {
namespace {

// Jobs of every size, one after another on one helper: each item runs exactly once, and what
// either thread wrote is there when for_each returns.
TEST(HelperThread, RunsEveryItemOnceAndItsResultsAreThereOnReturn) {
  HelperThread helper("vez test helper");
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1000},
                                  std::size_t{64}, std::size_t{3}}) {
    std::vector<std::atomic<int>> runs(count);
    std::vector<std::size_t> squares(count, 0);  // plain memory, written by whichever thread ran the item
    helper.for_each(count, [&](std::size_t i) {
      runs[i].fetch_add(1);
      squares[i] = i * i;
    });
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(runs[i].load(), 1) << "item " << i << " of " << count;
      EXPECT_EQ(squares[i], i * i) << "item " << i << " of " << count;
    }
  }
}

// With items that take a while the helper joins and takes a share; for_each waits for the item
// the helper is still running. A loaded machine may wake the helper late, so the caller's items
// wait for it to join (within a generous bound) rather than all 200 being done before it is up.
TEST(HelperThread, SharesSlowItemsAndWaitsForTheHelpersLast) {
  HelperThread helper("vez test helper");
  constexpr std::size_t kCount = 200;
  std::vector<std::thread::id> ran_on(kCount);
  std::vector<int> finished(kCount, 0);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> helper_joined{false};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  helper.for_each(kCount, [&](std::size_t i) {
    ran_on[i] = std::this_thread::get_id();
    if (ran_on[i] != caller) {
      helper_joined = true;
    } else {
      while (!helper_joined && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    finished[i] = 1;
  });
  std::size_t by_caller = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(finished[i], 1) << "item " << i;
    if (ran_on[i] == std::this_thread::get_id()) ++by_caller;
  }
  EXPECT_LT(by_caller, kCount) << "the helper took no item";
  EXPECT_GT(by_caller, 0u) << "the caller took no item";
}

}  // namespace
}  // namespace vez
