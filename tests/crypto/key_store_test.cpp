/*
 * Checks how a KeyStore files the keys of peers and finds them again, by peer id or by public key.
 * Each fixture test starts with a fresh store and two generated ids, files pairs through
 * store_peer and reads them back through the lookups. Keys are made from a single fill byte, so an
 * expected value shows which call stored it. The last test needs no store: it looks at the memory
 * a SecretBytes leaves behind.
 */
#include "vez/crypto/key_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "vez/crypto/secret_bytes.hpp"

namespace vez {
namespace {

PublicKey key_of(std::uint8_t fill) {
  PublicKey key{};
  key.fill(fill);
  return key;
}

SharedKey shared_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return SharedKey(bytes);
}

// An empty optional counts as a mismatch, so a failed lookup is never dereferenced.
bool same(const std::optional<SharedKey>& a, const SharedKey& b) {
  return a && std::ranges::equal(a->bytes(), b.bytes());
}

class KeyStoreTest : public ::testing::Test {
 protected:
  KeyStore store{SecretKey{1}, std::vector<std::uint8_t>(32, 0x11)};
  PeerId a = PeerId::generate();
  PeerId b = PeerId::generate();
};

TEST_F(KeyStoreTest, EmptyStoreFindsNothing) {
  EXPECT_FALSE(store.get_shared_key(a));
  EXPECT_FALSE(store.get_public_key(a));
  EXPECT_FALSE(store.get_sealing_keys(a));
  EXPECT_FALSE(store.find_by_public_key(key_of(0x22)));
}

TEST_F(KeyStoreTest, KeyFiledUnderAnotherPeerMovesThereAndTheOldSharedKeyStays) {
  store.store_peer(a, key_of(0x22), shared_of(0xA1));
  store.store_peer(b, key_of(0x22), shared_of(0xB1));

  const auto found = store.find_by_public_key(key_of(0x22));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->peer, b);
  EXPECT_TRUE(std::ranges::equal(found->shared_key.bytes(), shared_of(0xB1).bytes()));
  // Only the lookup by public key moved to b; a's own entry still gives 0xA1.
  EXPECT_TRUE(same(store.get_shared_key(a), shared_of(0xA1)));
  EXPECT_TRUE(same(store.get_shared_key(b), shared_of(0xB1)));
}

TEST_F(KeyStoreTest, ChangedKeyOfAPeerKeepsTheOldPairButSealsForTheNewest) {
  store.store_peer(a, key_of(0x22), shared_of(0x01));
  store.store_peer(a, key_of(0x33), shared_of(0x02));

  for (std::uint8_t fill : {0x22, 0x33}) {
    const auto found = store.find_by_public_key(key_of(fill));
    ASSERT_TRUE(found) << int{fill};
    EXPECT_EQ(found->peer, a);
    // Even when found by the old key 0x22, the peer comes with shared key 0x02, not the 0x01 filed
    // with it: a peer has one current shared key, whichever of its public keys leads there.
    EXPECT_TRUE(std::ranges::equal(found->shared_key.bytes(), shared_of(0x02).bytes()));
  }
  // The recipient field must name the key the peer holds now, whatever order the map is in.
  EXPECT_EQ(store.get_public_key(a), key_of(0x33));
  const auto sealing = store.get_sealing_keys(a);
  ASSERT_TRUE(sealing);
  EXPECT_EQ(sealing->recipient, key_of(0x33));
  EXPECT_TRUE(std::ranges::equal(sealing->shared_key.bytes(), shared_of(0x02).bytes()));

  // Back to the first key: it is the newest again.
  store.store_peer(a, key_of(0x22), shared_of(0x03));
  EXPECT_EQ(store.get_public_key(a), key_of(0x22));
}

TEST_F(KeyStoreTest, OnlyExactlyTheStoredKeyMatches) {
  store.store_peer(a, key_of(0x22), shared_of(0x01));
  const std::vector<std::uint8_t> exact(32, 0x22), shorter(31, 0x22), longer(33, 0x22);
  auto other = exact;
  // Differs from the stored key in the last byte only, which a comparison that stops early would
  // miss.
  other[31] = 0x23;
  EXPECT_TRUE(store.find_by_public_key(exact));
  EXPECT_FALSE(store.find_by_public_key(shorter));
  EXPECT_FALSE(store.find_by_public_key(longer));
  EXPECT_FALSE(store.find_by_public_key(other));
  EXPECT_FALSE(store.find_by_public_key({}));
}

TEST_F(KeyStoreTest, CopiesShareTheMapsAndTheSecret) {
  KeyStore copy = store;
  copy.store_peer(a, key_of(0x22), shared_of(0x01));
  EXPECT_TRUE(same(store.get_shared_key(a), shared_of(0x01)));
  // Equal addresses show that both stores refer to one secret object instead of each holding a
  // copy.
  EXPECT_EQ(&copy.secret(), &store.secret());
  EXPECT_TRUE(std::ranges::equal(copy.public_key(), std::vector<std::uint8_t>(32, 0x11)));
}

TEST(SecretBytesTest, WipedWhenDestroyed) {
  // Raw storage outlives the object built in it, so its bytes can be examined after the destructor
  // has run.
  alignas(SecretBytes<32>) unsigned char storage[sizeof(SecretBytes<32>)];
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0x5A);
  auto* secret = new (storage) SecretBytes<32>(bytes);
  ASSERT_TRUE(std::ranges::equal(secret->bytes(), bytes));
  // Called by hand because placement new allocated nothing that delete could release.
  secret->~SecretBytes<32>();
  EXPECT_TRUE(std::all_of(std::begin(storage), std::end(storage), [](unsigned char c) { return c == 0; }));
}

}  // namespace
}  // namespace vez
