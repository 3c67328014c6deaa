#pragma once
// The node's key pair and what it has learned about peers, for one connection.
//
// A KeyStore is a handle: copies share the secret and both maps. The secret sits in one shared
// cell that is overwritten with zeros when its last holder goes. Entries are only ever added or
// replaced, never removed.
//
// Locks: peers_by_key and shared_keys each have their own reader-writer lock. Whoever holds both
// takes peers_by_key first, then shared_keys.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vez/base/shared_mutex.hpp"
#include "vez/crypto/key_pair.hpp"
#include "vez/crypto/secret_bytes.hpp"
#include "vez/domain/peer_id.hpp"

namespace vez {

// A peer's X25519 public key.
using PublicKey = std::array<std::uint8_t, 32>;
// The raw X25519 result agreed with a peer, used directly as the ChaCha20-Poly1305 key.
using SharedKey = SecretBytes<32>;

struct PublicKeyHash {
  std::size_t operator()(const PublicKey& key) const noexcept;
};

class KeyStore {
 public:
  // Both maps empty. `own_public_key` is kept as given; sealing needs it to be 32 bytes.
  KeyStore(const SecretKey& secret, std::vector<std::uint8_t> own_public_key);

  const SecretKey& secret() const { return *secret_; }
  std::span<const std::uint8_t> public_key() const { return *public_key_; }

  // Files public key -> peer and peer -> shared key, each replacing an earlier value under the
  // same map key, atomically for readers of both maps. The peer's key for sealing becomes
  // `public_key`.
  void store_peer(const PeerId& peer, const PublicKey& public_key, const SharedKey& shared_key);

  std::optional<SharedKey> get_shared_key(const PeerId& peer) const;

  struct Found {
    PeerId peer;
    SharedKey shared_key;
  };
  // The peer filed for exactly this key and its shared key; none when either lookup misses
  // (a key that is not 32 bytes never matches).
  std::optional<Found> find_by_public_key(std::span<const std::uint8_t> public_key) const;

  // The newest key filed for the peer: the one its current shared key was agreed with. Older keys
  // of a peer whose key changed still find the peer, but are never handed out here.
  std::optional<PublicKey> get_public_key(const PeerId& peer) const;

  struct SealingKeys {
    SharedKey shared_key;
    PublicKey recipient;  // the newest key filed for the peer
  };
  // The shared key and the newest public key of the peer, from one consistent lookup.
  std::optional<SealingKeys> get_sealing_keys(const PeerId& peer) const;

 private:
  template <typename T>
  struct Guarded {
    mutable SharedMutex lock;
    T value{};
  };
  // A peer's shared key together with the public key it was agreed with.
  struct PeerKeys {
    SharedKey shared_key;
    PublicKey public_key{};
  };

  std::shared_ptr<const SecretKey> secret_;
  std::shared_ptr<const std::vector<std::uint8_t>> public_key_;
  // The two maps, each behind its own lock. Lock order: peers_by_key before shared_keys.
  struct Maps {
    Guarded<std::unordered_map<PublicKey, PeerId, PublicKeyHash>> peers_by_key;
    Guarded<std::unordered_map<PeerId, PeerKeys>> shared_keys;
  };
  // Shared by every copy of the store.
  std::shared_ptr<Maps> maps_;
};

}  // namespace vez
