/*
 * Lends out ciphers, each paired with a nonce pool, so that a thread has both to itself until its
 * Lease is destroyed. When all slots are busy, the lease owns a fresh cipher instead of waiting.
 */
#include "vez/crypto/cipher_pool.hpp"

namespace vez {

namespace {

// A small number per thread, so that threads spread over the slots.
std::size_t thread_slot() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

}  // namespace

CipherPool::Lease::Lease(std::optional<ChaCha20Poly1305>&& own)
    : busy_(nullptr), cipher_(nullptr), nonces_(nullptr), own_(std::move(own)) {
  cipher_ = &*own_;
}

CipherPool::Lease::~Lease() {
  if (busy_ != nullptr) busy_->store(false, std::memory_order_release);
}

void CipherPool::Lease::draw_nonce(std::span<std::uint8_t, kNonceSize> out) const {
  if (nonces_ != nullptr) {
    nonces_->draw(out);
  } else {
    draw_nonce_unpooled(out);
  }
}

CipherPool::Lease CipherPool::lease() {
  const std::size_t first = thread_slot();
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& slot = slots_[(first + i) % kSlots];
    // The plain load skips busy slots without writing to them; the exchange decides who wins, and
    // its acquire pairs with the release in ~Lease.
    if (!slot.busy.load(std::memory_order_relaxed) && !slot.busy.exchange(true, std::memory_order_acquire)) {
      return Lease(&slot.busy, &slot.cipher, &slot.nonces);
    }
  }
  return Lease(std::optional<ChaCha20Poly1305>(std::in_place));
}

}  // namespace vez
