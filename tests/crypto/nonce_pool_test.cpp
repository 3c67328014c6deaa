#include "vez/crypto/nonce_pool.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace vez {
namespace {

using Nonce = std::array<std::uint8_t, kNonceSize>;

std::vector<Nonce> draw(std::size_t count) {
  std::vector<Nonce> nonces(count);
  for (auto& nonce : nonces) draw_nonce(nonce);
  return nonces;
}

// Several pool refills on two threads: no nonce is handed out twice, none is all zero.
TEST(NoncePoolTest, EveryNonceIsNew) {
  std::vector<Nonce> other;
  std::thread second([&] { other = draw(2000); });
  std::vector<Nonce> nonces = draw(2000);
  second.join();
  nonces.insert(nonces.end(), other.begin(), other.end());

  const std::set<Nonce> distinct(nonces.begin(), nonces.end());
  EXPECT_EQ(distinct.size(), nonces.size());
  EXPECT_FALSE(distinct.contains(Nonce{}));
}

}  // namespace
}  // namespace vez
