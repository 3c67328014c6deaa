#pragma once
// Sealing and opening of encrypted datagrams, as the packet pipeline sees them. The packet
// encryptor (lib/crypto) implements it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vez/domain/errors.hpp"
#include "vez/domain/peer_id.hpp"

namespace vez {

// What sealing adds to a payload: the two public keys, the nonce and the tag.
inline constexpr std::size_t kDatagramOverhead = 92;

// The opened payload's length and the sender that sealed it; where it was opened in place, the
// payload's offset in the datagram.
struct Opened {
  std::size_t size = 0;
  PeerId sender;
  std::size_t offset = 0;
};

// Ordinary calls: they never wait.
class Encryptor {
 public:
  virtual ~Encryptor() = default;
  // Seals `payload` for `peer` into `out`; the datagram's length (payload + kDatagramOverhead).
  virtual CryptoResult<std::size_t> encrypt(const PeerId& peer, std::span<const std::uint8_t> payload,
                                            std::span<std::uint8_t> out) = 0;
  // Opens `datagram` into `out`; the payload's length and its sender.
  virtual CryptoResult<Opened> decrypt(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out) = 0;
  // Opens `datagram` where it lies, as `decrypt` would: the payload is `size` bytes from `offset`
  // in it, and the rest of the datagram is left as it was or cleared.
  virtual CryptoResult<Opened> decrypt_in_place(std::span<std::uint8_t> datagram) = 0;
};

}  // namespace vez
