#pragma once
// ChaCha20-Poly1305 with a 96-bit nonce (RFC 8439), on OpenSSL's EVP interface.
//
// Each thread keeps one cipher context per direction for its whole life and reuses it for every
// message; no context is allocated per call. After each call the context's key is overwritten.
#include <cstddef>
#include <cstdint>
#include <span>

namespace vez {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

// Writes the ciphertext of `plaintext` followed by the 16-byte tag to `out`, which must hold
// exactly plaintext.size() + 16 bytes and may start at `plaintext` (in place) but not overlap it
// otherwise. False when the sizes do not match (nothing written) or the cipher fails (`out` is
// then zeroed).
bool chacha20_poly1305_seal(std::span<const std::uint8_t, kAeadKeySize> key,
                            std::span<const std::uint8_t, kAeadNonceSize> nonce,
                            std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> plaintext,
                            std::span<std::uint8_t> out);

// Opens `sealed` (ciphertext followed by the tag) into `out`, which must hold exactly
// sealed.size() - 16 bytes, with the same overlap rule. False when `sealed` is shorter than a
// tag or the sizes do not match (nothing written), or when the tag does not verify (`out` is
// then zeroed, so no unauthenticated plaintext is left behind).
bool chacha20_poly1305_open(std::span<const std::uint8_t, kAeadKeySize> key,
                            std::span<const std::uint8_t, kAeadNonceSize> nonce,
                            std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> sealed,
                            std::span<std::uint8_t> out);

}  // namespace vez
