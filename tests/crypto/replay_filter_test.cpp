#include "vez/crypto/replay_filter.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace vez {
namespace {

using Nonce = std::array<std::uint8_t, 12>;

// Distinct nonces whose fingerprints spread like random ones.
Nonce nonce(std::uint64_t n) {
  Nonce out{};
  std::uint64_t mixed = (n + 1) * 0x9e3779b97f4a7c15ull;
  mixed ^= mixed >> 29;
  std::memcpy(out.data(), &mixed, sizeof mixed);
  out[8] = static_cast<std::uint8_t>(n);
  return out;
}

TEST(ReplayFilter, ANonceIsTakenOncePerPeer) {
  ReplayFilter filter;
  const PeerId alice = PeerId::generate();
  const PeerId bob = PeerId::generate();
  EXPECT_TRUE(filter.accept(alice, nonce(1)));
  EXPECT_FALSE(filter.accept(alice, nonce(1)));
  EXPECT_FALSE(filter.accept(alice, nonce(1)));
  EXPECT_TRUE(filter.accept(bob, nonce(1))) << "each peer has a filter of its own";
  EXPECT_TRUE(filter.accept(alice, nonce(2)));
  Nonce zero{};  // a fingerprint of zero is filed like any other
  EXPECT_TRUE(filter.accept(alice, zero));
  EXPECT_FALSE(filter.accept(alice, zero));
  EXPECT_EQ(filter.peer_count(), 2u);
}

// The filter remembers at least one generation of nonces and at most two; older ones pass.
TEST(ReplayFilter, RemembersAtLeastOneGenerationAndForgetsBeyondTwo) {
  ReplayFilter filter;
  const PeerId peer = PeerId::generate();
  constexpr std::uint64_t kGeneration = ReplayFilter::kNoncesPerGeneration;
  for (std::uint64_t n = 0; n < 3 * kGeneration; ++n) {
    ASSERT_TRUE(filter.accept(peer, nonce(n))) << n;
    if (n >= kGeneration) {
      // The nonce a generation back is still remembered...
      ASSERT_FALSE(filter.accept(peer, nonce(n - kGeneration + 1))) << n;
    }
  }
  // ...and one more than two generations back is not.
  EXPECT_TRUE(filter.accept(peer, nonce(0)));
  EXPECT_EQ(ReplayFilter::kBytesPerPeer, 2 * ReplayFilter::kSlotsPerGeneration * 8);
}

TEST(ReplayFilter, ConcurrentCopiesOfOneDatagramAreTakenOnce) {
  ReplayFilter filter;
  const PeerId peer = PeerId::generate();
  constexpr int kNonces = 1000;  // within one generation
  std::array<std::atomic<int>, kNonces> taken{};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int n = 0; n < kNonces; ++n) {
          if (filter.accept(peer, nonce(static_cast<std::uint64_t>(n)))) ++taken[n];
        }
      });
    }
  }
  for (int n = 0; n < kNonces; ++n) EXPECT_EQ(taken[n].load(), 1) << n;
}

}  // namespace
}  // namespace vez
