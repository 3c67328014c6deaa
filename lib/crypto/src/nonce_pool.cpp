#include "vez/crypto/nonce_pool.hpp"

#include <sodium.h>

#include <cstring>

namespace vez {

namespace {

// 340 nonces per seed from the random source.
constexpr std::size_t kPoolNonces = 340;

struct NoncePool {
  std::array<std::uint8_t, kPoolNonces * kNonceSize> bytes{};
  std::size_t next = bytes.size();  // empty until the first refill

  ~NoncePool() { sodium_memzero(bytes.data(), bytes.size()); }

  void refill() {
    std::array<std::uint8_t, randombytes_SEEDBYTES> seed{};
    randombytes_buf(seed.data(), seed.size());  // the OS source; aborts if it fails
    randombytes_buf_deterministic(bytes.data(), bytes.size(), seed.data());
    sodium_memzero(seed.data(), seed.size());
    next = 0;
  }
};

}  // namespace

void draw_nonce(std::span<std::uint8_t, kNonceSize> out) {
  thread_local NoncePool pool;
  if (pool.next == pool.bytes.size()) pool.refill();
  std::uint8_t* nonce = pool.bytes.data() + pool.next;
  std::memcpy(out.data(), nonce, kNonceSize);
  sodium_memzero(nonce, kNonceSize);
  pool.next += kNonceSize;
}

}  // namespace vez
