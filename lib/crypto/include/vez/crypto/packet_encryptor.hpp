#pragma once
// Agrees keys with peers and seals and opens encrypted datagrams.
//
// Encrypted datagram, the whole UDP payload, fields back to back:
//   offset  0, 32 bytes  recipient's X25519 public key (never examined by a receiver)
//   offset 32, 32 bytes  sender's X25519 public key
//   offset 64, 12 bytes  nonce, fresh from the operating system's random source for each datagram
//                        (drawn in batches, see nonce_pool.hpp)
//   offset 76, n + 16    the n-byte payload sealed with ChaCha20-Poly1305 (empty associated data)
// The overhead is a fixed 92 bytes (kDatagramOverhead, vez/ports/encryptor.hpp); there is no
// version, length or counter field.
//
// Copies are cheap and all act on the same key store and share one pool of cipher contexts and one
// replay filter. No lock is held while sealing or opening.
//
// Opening drops a datagram whose nonce the sender's replay filter still remembers (replay_filter.hpp)
// as it drops one that does not authenticate: a replayed datagram reaches neither the adapter nor
// the routing table.
#include <cstddef>
#include <cstdint>
#include <span>

#include <memory>

#include "vez/crypto/cipher_pool.hpp"
#include "vez/crypto/key_store.hpp"
#include "vez/crypto/replay_filter.hpp"
#include "vez/domain/errors.hpp"
#include "vez/ports/encryptor.hpp"

namespace vez {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kRecipientKeyOffset = 0;
inline constexpr std::size_t kSenderKeyOffset = 32;
inline constexpr std::size_t kNonceOffset = 64;
inline constexpr std::size_t kSealedOffset = 76;
static_assert(kDatagramOverhead == kSealedOffset + 16, "the layout above: the fields and the tag");

class PacketEncryptor final : public Encryptor {
 public:
  explicit PacketEncryptor(KeyStore key_store);

  // Agrees the shared key with `public_key` (X25519 with this node's secret, the raw result used
  // as is) and files both under `peer`. InvalidKeyFormat for a key that is not 32 bytes or whose
  // shared key is all zeros (a low-order point); nothing is stored then.
  CryptoResult<void> perform_handshake(const PeerId& peer, std::span<const std::uint8_t> public_key);

  // Seals `payload` for `peer` into the start of `out`; payload size + 92. KeyNotFound for a peer
  // without keys, EncryptionError when `out` is too short or sealing fails. `out` is written only
  // on success.
  CryptoResult<std::size_t> encrypt(const PeerId& peer, std::span<const std::uint8_t> payload,
                                    std::span<std::uint8_t> out) override;

  // Opens `datagram` into the start of `out` (which must not overlap it). LoopbackPacket when the
  // sender field holds this node's own key; DecryptionError for a short datagram, an unknown
  // sender, a tag that does not verify, a nonce seen from that sender before (a replay) or an
  // `out` shorter than the payload. No unauthenticated or replayed plaintext is left in `out`.
  CryptoResult<Opened> decrypt(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out) override;
  // The same, into the datagram's own sealed part (the payload then starts at offset 76).
  CryptoResult<Opened> decrypt_in_place(std::span<std::uint8_t> datagram) override;

  const KeyStore& key_store() const { return key_store_; }

 private:
  // Opens `datagram` into `out`, which either does not overlap it or starts at its sealed part.
  CryptoResult<Opened> open_into(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out);

  KeyStore key_store_;
  std::shared_ptr<CipherPool> ciphers_;
  std::shared_ptr<ReplayFilter> replays_;
};

}  // namespace vez
