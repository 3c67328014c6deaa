/*
 * Seals and opens messages with ChaCha20-Poly1305 through OpenSSL's EVP interface, writing the
 * ciphertext followed directly by its tag. The constructor binds the cipher to one context, and
 * seal and open then reload key, nonce and direction into it on every call, so nothing carries
 * over between messages. Both change that context, so two threads must not use one object at once.
 * A null context, left by failed setup or a move, makes both return false.
 */
#include "vez/crypto/chacha20_poly1305.hpp"

#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstring>
#include <utility>

#include "vez/crypto/secret_bytes.hpp"

namespace vez {

namespace {

// A failed fetch is kept too: the static then holds null for the rest of the process, and each
// later constructor ends without a context.
const EVP_CIPHER* cipher() {
  // Fetched once; lives as long as the process.
  static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return fetched;
}

// EVP takes lengths as int, so 2147483647 bytes pass and one more is refused before the casts
// below could change the value.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

bool run_seal(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t, kAeadKeySize> key,
              std::span<const std::uint8_t, kAeadNonceSize> nonce, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  int written = 0;
  // The null cipher argument keeps the one chosen in the constructor; 1 selects encryption.
  if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce.data(), 1, nullptr) != 1) return false;
  // A null output pointer marks the input as associated data, which is authenticated but not
  // encrypted. The count it leaves in written is not payload, so length starts at zero afterwards.
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  std::size_t length = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx, out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
      return false;
    }
    length = static_cast<std::size_t>(written);
  }
  if (EVP_EncryptFinal_ex(ctx, out.data() + length, &written) != 1) return false;
  length += static_cast<std::size_t>(written);
  if (length != plaintext.size()) return false;
  // The tag exists only after the final call. With 100 bytes of plaintext it lands at out[100] to
  // out[115].
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize), out.data() + length) == 1;
}

bool run_open(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t, kAeadKeySize> key,
              std::span<const std::uint8_t, kAeadNonceSize> nonce, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> tag_bytes,
              std::span<std::uint8_t> out) {
  int written = 0;
  if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce.data(), 0, nullptr) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  std::size_t length = 0;
  if (!ciphertext.empty()) {
    // This writes plaintext before the tag has been checked, so out must not be used until the
    // final call succeeds.
    if (EVP_DecryptUpdate(ctx, out.data(), &written, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) {
      return false;
    }
    length = static_cast<std::size_t>(written);
  }
  // The control call takes a non-const pointer, hence a local copy of the tag.
  std::array<std::uint8_t, kAeadTagSize> tag{};
  std::memcpy(tag.data(), tag_bytes.data(), tag.size());
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) return false;
  // The tag comparison happens here, so the expected tag has to be set beforehand.
  if (EVP_DecryptFinal_ex(ctx, out.data() + length, &written) != 1) return false;
  return length + static_cast<std::size_t>(written) == ciphertext.size();
}

}  // namespace

ChaCha20Poly1305::ChaCha20Poly1305() : ctx_(EVP_CIPHER_CTX_new()) {
  // Any setup failure collapses into a null ctx_, the one state that seal and open test for.
  if (ctx_ != nullptr &&
      (cipher() == nullptr || EVP_CipherInit_ex2(ctx_, cipher(), nullptr, nullptr, 1, nullptr) != 1)) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

ChaCha20Poly1305::~ChaCha20Poly1305() { EVP_CIPHER_CTX_free(ctx_); }  // cleanses the key state

ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

bool ChaCha20Poly1305::seal(std::span<const std::uint8_t, kAeadKeySize> key,
                            std::span<const std::uint8_t, kAeadNonceSize> nonce,
                            std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> plaintext,
                            std::span<std::uint8_t> out) {
  // out must fit exactly: 100 bytes of plaintext need 116. A call refused here leaves out
  // untouched, whereas a failure inside run_seal wipes it.
  if (ctx_ == nullptr || out.size() != plaintext.size() + kAeadTagSize || !fits_int(plaintext.size()) ||
      !fits_int(associated_data.size())) {
    return false;
  }
  const bool sealed = run_seal(ctx_, key, nonce, associated_data, plaintext, out);
  if (!sealed) secure_wipe(out.data(), out.size());
  return sealed;
}

bool ChaCha20Poly1305::open(std::span<const std::uint8_t, kAeadKeySize> key,
                            std::span<const std::uint8_t, kAeadNonceSize> nonce,
                            std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> sealed,
                            std::span<std::uint8_t> out) {
  if (ctx_ == nullptr || sealed.size() < kAeadTagSize) return false;
  // The size check above keeps this subtraction from wrapping; a sealed input of just the tag
  // gives length 0, an empty message.
  const std::size_t length = sealed.size() - kAeadTagSize;
  if (out.size() != length || !fits_int(length) || !fits_int(associated_data.size())) return false;
  const bool opened = run_open(ctx_, key, nonce, associated_data, sealed.first(length), sealed.subspan(length), out);
  // Erases plaintext that failed authentication. When opening in place, this also destroys the
  // ciphertext.
  if (!opened) secure_wipe(out.data(), out.size());
  return opened;
}

}  // namespace vez
