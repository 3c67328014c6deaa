#pragma once
// A few ChaCha20Poly1305 contexts shared by the threads that seal and open through one
// PacketEncryptor (and its copies), each with the pool of nonces its sealer draws from.
//
// A caller leases a context for one message. Each thread starts looking at its own slot, so in
// steady use every thread keeps reusing the same context and the lease costs two atomic
// operations. When every slot is busy the lease makes a context of its own for that one message,
// whose nonce then comes straight from the random source. The contexts, the keys they last held
// and the nonces not handed out go when the pool's last holder goes.
#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <span>

#include "vez/crypto/chacha20_poly1305.hpp"
#include "vez/crypto/nonce_pool.hpp"

namespace vez {

class CipherPool {
 public:
  static constexpr std::size_t kSlots = 8;

  class Lease {
   public:
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    ChaCha20Poly1305& operator*() const { return *cipher_; }
    ChaCha20Poly1305* operator->() const { return cipher_; }
    // The next fresh nonce for the message sealed under this lease.
    void draw_nonce(std::span<std::uint8_t, kNonceSize> out) const;

   private:
    friend class CipherPool;
    explicit Lease(std::atomic<bool>* busy, ChaCha20Poly1305* cipher, NoncePool* nonces)
        : busy_(busy), cipher_(cipher), nonces_(nonces) {}
    explicit Lease(std::optional<ChaCha20Poly1305>&& own);

    std::atomic<bool>* busy_;          // the slot to give back, or null for a context of its own
    ChaCha20Poly1305* cipher_;
    NoncePool* nonces_;                // the slot's, or null for a context of its own
    std::optional<ChaCha20Poly1305> own_;
  };

  CipherPool() = default;
  CipherPool(const CipherPool&) = delete;
  CipherPool& operator=(const CipherPool&) = delete;

  Lease lease();

 private:
  struct alignas(64) Slot {
    std::atomic<bool> busy{false};
    ChaCha20Poly1305 cipher;
    NoncePool nonces;
  };
  std::array<Slot, kSlots> slots_;
};

}  // namespace vez
