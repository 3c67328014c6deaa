#pragma once
// ChaCha20-Poly1305 with a 96-bit nonce (RFC 8439), on OpenSSL's EVP interface.
//
// A ChaCha20Poly1305 is one reusable cipher context: allocated once, then rekeyed for every
// message, so no context is allocated per call. It is not safe to use from two threads at once
// (CipherPool shares a few of them between threads). The context holds the key of its last message
// until the next message or until it goes; OpenSSL cleanses it when it is freed.
#include <cstddef>
#include <cstdint>
#include <span>

struct evp_cipher_ctx_st;

namespace vez {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

class ChaCha20Poly1305 {
 public:
  ChaCha20Poly1305();
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept;
  ChaCha20Poly1305& operator=(ChaCha20Poly1305&& other) noexcept;
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  // False when OpenSSL could not provide the cipher; every call then fails.
  bool valid() const { return ctx_ != nullptr; }

  // Writes the ciphertext of `plaintext` followed by the 16-byte tag to `out`, which must hold
  // exactly plaintext.size() + 16 bytes and may start at `plaintext` (in place) but not overlap it
  // otherwise. False when the sizes do not match (nothing written) or the cipher fails (`out` is
  // then zeroed).
  bool seal(std::span<const std::uint8_t, kAeadKeySize> key, std::span<const std::uint8_t, kAeadNonceSize> nonce,
            std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> plaintext,
            std::span<std::uint8_t> out);

  // Opens `sealed` (ciphertext followed by the tag) into `out`, which must hold exactly
  // sealed.size() - 16 bytes, with the same overlap rule. False when `sealed` is shorter than a
  // tag or the sizes do not match (nothing written), or when the tag does not verify (`out` is
  // then zeroed, so no unauthenticated plaintext is left behind).
  bool open(std::span<const std::uint8_t, kAeadKeySize> key, std::span<const std::uint8_t, kAeadNonceSize> nonce,
            std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> sealed,
            std::span<std::uint8_t> out);

 private:
  evp_cipher_ctx_st* ctx_;
};

}  // namespace vez
