/*
 * Holds this side's key pair and the keys agreed with peers, in two maps: public key to peer, and
 * peer to its shared and public key. store_peer fills both, and a received public key is resolved
 * by going through the first map into the second. The maps sit behind a shared pointer, each with
 * its own reader-writer lock, and lookups return copies that outlive the lock.
 */
#include "vez/crypto/key_store.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <string_view>

namespace vez {

// Hashes by explicit length, so zero bytes inside a key count like others.
std::size_t PublicKeyHash::operator()(const PublicKey& key) const noexcept {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

KeyStore::KeyStore(const SecretKey& secret, std::vector<std::uint8_t> own_public_key)
    : secret_(std::make_shared<const SecretKey>(secret)),
      public_key_(std::make_shared<const std::vector<std::uint8_t>>(std::move(own_public_key))),
      maps_(std::make_shared<Maps>()) {}

void KeyStore::store_peer(const PeerId& peer, const PublicKey& public_key, const SharedKey& shared_key) {
  // Lock order: peers_by_key, then shared_keys; both held so readers see both pairs or neither.
  std::unique_lock by_key(maps_->peers_by_key.lock);
  std::unique_lock keys(maps_->shared_keys.lock);
  // Storing the same pair again overwrites the shared key instead of keeping the first.
  maps_->peers_by_key.value.insert_or_assign(public_key, peer);
  maps_->shared_keys.value.insert_or_assign(peer, PeerKeys{shared_key, public_key});
}

std::optional<SharedKey> KeyStore::get_shared_key(const PeerId& peer) const {
  std::shared_lock lock(maps_->shared_keys.lock);
  const auto it = maps_->shared_keys.value.find(peer);
  if (it == maps_->shared_keys.value.end()) return std::nullopt;
  return it->second.shared_key;
}

std::optional<KeyStore::Found> KeyStore::find_by_public_key(std::span<const std::uint8_t> public_key) const {
  PublicKey key{};
  // Checked before the copy, which would otherwise overrun the fixed-size key.
  if (public_key.size() != key.size()) return std::nullopt;
  std::ranges::copy(public_key, key.begin());
  // Lock order: peers_by_key, then shared_keys.
  std::shared_lock by_key(maps_->peers_by_key.lock);
  const auto peer = maps_->peers_by_key.value.find(key);
  if (peer == maps_->peers_by_key.value.end()) return std::nullopt;
  // Taken while by_key is still held, so store_peer cannot run between the two lookups.
  std::shared_lock keys(maps_->shared_keys.lock);
  const auto shared = maps_->shared_keys.value.find(peer->second);
  if (shared == maps_->shared_keys.value.end()) return std::nullopt;
  return Found{peer->second, shared->second.shared_key};
}

std::optional<PublicKey> KeyStore::get_public_key(const PeerId& peer) const {
  std::shared_lock lock(maps_->shared_keys.lock);
  const auto it = maps_->shared_keys.value.find(peer);
  if (it == maps_->shared_keys.value.end()) return std::nullopt;
  return it->second.public_key;
}

std::optional<KeyStore::SealingKeys> KeyStore::get_sealing_keys(const PeerId& peer) const {
  std::shared_lock lock(maps_->shared_keys.lock);
  const auto it = maps_->shared_keys.value.find(peer);
  if (it == maps_->shared_keys.value.end()) return std::nullopt;
  // Both keys come from one record under one lock; separate getter calls could straddle a
  // store_peer and mix old with new.
  return SealingKeys{it->second.shared_key, it->second.public_key};
}

}  // namespace vez
