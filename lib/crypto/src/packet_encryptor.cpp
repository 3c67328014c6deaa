#include "vez/crypto/packet_encryptor.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "vez/crypto/chacha20_poly1305.hpp"
#include "vez/crypto/nonce_pool.hpp"

namespace vez {

PacketEncryptor::PacketEncryptor(KeyStore key_store)
    : key_store_(std::move(key_store)),
      ciphers_(std::make_shared<CipherPool>()),
      replays_(std::make_shared<ReplayFilter>()) {
  if (sodium_init() < 0) std::abort();  // no random source: fatal to the caller
}

CryptoResult<void> PacketEncryptor::perform_handshake(const PeerId& peer, std::span<const std::uint8_t> public_key) {
  PublicKey key{};
  if (public_key.size() != key.size()) return std::unexpected(CryptoError::InvalidKeyFormat);
  std::ranges::copy(public_key, key.begin());
  SharedKey shared;  // wiped when it goes out of scope
  // libsodium refuses an all-zero result itself; the explicit test keeps the rule visible.
  if (crypto_scalarmult(shared.data(), key_store_.secret().data(), key.data()) != 0 ||
      sodium_is_zero(shared.data(), shared.size()) != 0) {
    return std::unexpected(CryptoError::InvalidKeyFormat);
  }
  key_store_.store_peer(peer, key, shared);
  return {};
}

CryptoResult<std::size_t> PacketEncryptor::encrypt(const PeerId& peer, std::span<const std::uint8_t> payload,
                                                   std::span<std::uint8_t> out) {
  const std::optional<KeyStore::SealingKeys> keys = key_store_.get_sealing_keys(peer);
  if (!keys) return std::unexpected(CryptoError::KeyNotFound);
  const std::span<const std::uint8_t> own_key = key_store_.public_key();
  const std::size_t total = payload.size() + kDatagramOverhead;
  if (own_key.size() != kPublicKeySize || out.size() < total) {
    return std::unexpected(CryptoError::EncryptionError);
  }

  const CipherPool::Lease cipher = ciphers_->lease();
  std::array<std::uint8_t, kNonceSize> nonce{};
  cipher.draw_nonce(nonce);
  // Sealed straight into its place in the datagram: no intermediate copy of the payload.
  if (!cipher->seal(keys->shared_key.bytes(), nonce, {}, payload,
                                out.subspan(kSealedOffset, payload.size() + kAeadTagSize))) {
    return std::unexpected(CryptoError::EncryptionError);
  }
  std::memcpy(out.data() + kRecipientKeyOffset, keys->recipient.data(), keys->recipient.size());
  std::memcpy(out.data() + kSenderKeyOffset, own_key.data(), own_key.size());
  std::memcpy(out.data() + kNonceOffset, nonce.data(), nonce.size());
  return total;
}

CryptoResult<Opened> PacketEncryptor::decrypt_in_place(std::span<std::uint8_t> datagram) {
  if (datagram.size() < kSealedOffset) return std::unexpected(CryptoError::DecryptionError);
  // The cipher opens in place when its output starts where the sealed part does; the keys and
  // the nonce in front of it are read before anything is written.
  auto opened = open_into(datagram, datagram.subspan(kSealedOffset));
  if (opened) opened->offset = kSealedOffset;
  return opened;
}

CryptoResult<Opened> PacketEncryptor::decrypt(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out) {
  return open_into(datagram, out);
}

CryptoResult<Opened> PacketEncryptor::open_into(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out) {
  if (datagram.size() < kSealedOffset) return std::unexpected(CryptoError::DecryptionError);
  const auto sender = datagram.subspan(kSenderKeyOffset, kPublicKeySize);
  const std::span<const std::uint8_t> own_key = key_store_.public_key();
  if (own_key.size() == sender.size() && std::ranges::equal(own_key, sender)) {
    return std::unexpected(CryptoError::LoopbackPacket);
  }
  const std::optional<KeyStore::Found> found = key_store_.find_by_public_key(sender);
  if (!found) return std::unexpected(CryptoError::DecryptionError);

  const auto sealed = datagram.subspan(kSealedOffset);
  if (sealed.size() < kAeadTagSize) return std::unexpected(CryptoError::DecryptionError);
  const std::size_t length = sealed.size() - kAeadTagSize;
  if (out.size() < length) return std::unexpected(CryptoError::DecryptionError);
  const auto nonce = datagram.subspan<kNonceOffset, kAeadNonceSize>();
  if (!ciphers_->lease()->open(found->shared_key.bytes(), nonce, {}, sealed, out.first(length))) {
    return std::unexpected(CryptoError::DecryptionError);
  }
  // Only now is the nonce known to be the sender's own; a replay is dropped like a forgery.
  if (!replays_->accept(found->peer, nonce)) {
    sodium_memzero(out.data(), length);
    return std::unexpected(CryptoError::DecryptionError);
  }
  return Opened{length, found->peer};
}

}  // namespace vez
