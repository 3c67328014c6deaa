#include "vez/crypto/key_store.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <string_view>

namespace vez {

std::size_t PublicKeyHash::operator()(const PublicKey& key) const noexcept {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

KeyStore::KeyStore(const SecretKey& secret, std::vector<std::uint8_t> own_public_key)
    : secret_(std::make_shared<const SecretBytes<32>>(std::span<const std::uint8_t, 32>(secret))),
      public_key_(std::make_shared<const std::vector<std::uint8_t>>(std::move(own_public_key))),
      peers_by_key_(std::make_shared<Guarded<std::unordered_map<PublicKey, PeerId, PublicKeyHash>>>()),
      shared_keys_(std::make_shared<Guarded<std::unordered_map<PeerId, PeerKeys>>>()) {}

void KeyStore::store_peer(const PeerId& peer, const PublicKey& public_key, const SharedKey& shared_key) {
  // Lock order: peers_by_key, then shared_keys; both held so readers see both pairs or neither.
  std::unique_lock by_key(peers_by_key_->lock);
  std::unique_lock keys(shared_keys_->lock);
  peers_by_key_->value.insert_or_assign(public_key, peer);
  shared_keys_->value.insert_or_assign(peer, PeerKeys{shared_key, public_key});
}

std::optional<SharedKey> KeyStore::get_shared_key(const PeerId& peer) const {
  std::shared_lock lock(shared_keys_->lock);
  const auto it = shared_keys_->value.find(peer);
  if (it == shared_keys_->value.end()) return std::nullopt;
  return it->second.shared_key;
}

std::optional<KeyStore::Found> KeyStore::find_by_public_key(std::span<const std::uint8_t> public_key) const {
  PublicKey key{};
  if (public_key.size() != key.size()) return std::nullopt;
  std::ranges::copy(public_key, key.begin());
  // Lock order: peers_by_key, then shared_keys.
  std::shared_lock by_key(peers_by_key_->lock);
  const auto peer = peers_by_key_->value.find(key);
  if (peer == peers_by_key_->value.end()) return std::nullopt;
  std::shared_lock keys(shared_keys_->lock);
  const auto shared = shared_keys_->value.find(peer->second);
  if (shared == shared_keys_->value.end()) return std::nullopt;
  return Found{peer->second, shared->second.shared_key};
}

std::optional<PublicKey> KeyStore::get_public_key(const PeerId& peer) const {
  std::shared_lock lock(shared_keys_->lock);
  const auto it = shared_keys_->value.find(peer);
  if (it == shared_keys_->value.end()) return std::nullopt;
  return it->second.public_key;
}

std::optional<KeyStore::SealingKeys> KeyStore::get_sealing_keys(const PeerId& peer) const {
  std::shared_lock lock(shared_keys_->lock);
  const auto it = shared_keys_->value.find(peer);
  if (it == shared_keys_->value.end()) return std::nullopt;
  return SealingKeys{it->second.shared_key, it->second.public_key};
}

}  // namespace vez
