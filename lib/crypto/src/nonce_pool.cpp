#include "vez/crypto/nonce_pool.hpp"

#include <sodium.h>

#include <cstring>

namespace vez {

NoncePool::~NoncePool() { sodium_memzero(bytes_.data(), bytes_.size()); }

void NoncePool::refill() {
  std::array<std::uint8_t, randombytes_SEEDBYTES> seed{};
  randombytes_buf(seed.data(), seed.size());  // the OS source; aborts if it fails
  randombytes_buf_deterministic(bytes_.data(), bytes_.size(), seed.data());
  sodium_memzero(seed.data(), seed.size());
  next_ = 0;
}

void NoncePool::draw(std::span<std::uint8_t, kNonceSize> out) {
  if (next_ == bytes_.size()) refill();
  std::uint8_t* nonce = bytes_.data() + next_;
  std::memcpy(out.data(), nonce, kNonceSize);
  sodium_memzero(nonce, kNonceSize);
  next_ += kNonceSize;
}

void draw_nonce_unpooled(std::span<std::uint8_t, kNonceSize> out) {
  randombytes_buf(out.data(), out.size());  // the OS source; aborts if it fails
}

}  // namespace vez
