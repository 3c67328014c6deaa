#include "vez/crypto/nonce_pool.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "vez/crypto/cipher_pool.hpp"

namespace vez {
namespace {

using Nonce = std::array<std::uint8_t, kNonceSize>;

// No nonce is handed out twice, none is all zero.
void expect_all_new(const std::vector<Nonce>& nonces) {
  const std::set<Nonce> distinct(nonces.begin(), nonces.end());
  EXPECT_EQ(distinct.size(), nonces.size());
  EXPECT_FALSE(distinct.contains(Nonce{}));
}

// Several refills of two pools, each drawn from on a thread of its own.
TEST(NoncePoolTest, EveryNonceIsNew) {
  constexpr std::size_t kDraws = 2000;  // past five refills
  std::vector<Nonce> other(kDraws);
  std::thread second([&] {
    NoncePool pool;
    for (auto& nonce : other) pool.draw(nonce);
  });
  std::vector<Nonce> nonces(kDraws);
  NoncePool pool;
  for (auto& nonce : nonces) pool.draw(nonce);
  second.join();
  nonces.insert(nonces.end(), other.begin(), other.end());
  expect_all_new(nonces);
}

// Leases `count` contexts of `ciphers`, each held while the next is leased, and draws `draws`
// nonces under each.
void lease_and_draw(CipherPool& ciphers, std::size_t count, std::size_t draws, std::vector<Nonce>& nonces) {
  if (count == 0) return;
  const CipherPool::Lease lease = ciphers.lease();
  for (std::size_t i = 0; i < draws; ++i) lease.draw_nonce(nonces.emplace_back());
  lease_and_draw(ciphers, count - 1, draws, nonces);
}

// Every slot of a cipher pool leased at once, and one lease more, which has a context of its own
// and draws its nonces straight from the random source: none of them repeats another's nonces,
// past a refill of each slot's pool; given back, the slots keep their pools and go on with them.
TEST(NoncePoolTest, LeasesOfOneCipherPoolDrawDifferentNonces) {
  const auto ciphers = std::make_unique<CipherPool>();
  std::vector<Nonce> nonces;
  lease_and_draw(*ciphers, CipherPool::kSlots + 1, NoncePool::kNonces + 10, nonces);
  EXPECT_EQ(nonces.size(), (CipherPool::kSlots + 1) * (NoncePool::kNonces + 10));
  lease_and_draw(*ciphers, CipherPool::kSlots, 100, nonces);
  expect_all_new(nonces);
}

}  // namespace
}  // namespace vez
