#pragma once
// Fresh 96-bit nonces for sealing, one per datagram.
//
// A draw from the operating system's random source is a system call, and here it costs more than
// sealing a whole packet (libsodium also splits large draws into 256-byte reads). So a NoncePool
// keeps nonce bytes: for every 4 KiB block it draws a new 32-byte seed from the operating system
// and expands it with libsodium's ChaCha20 generator, then wipes the seed. Each nonce is handed
// out once and its bytes are wiped as they are taken; what is left is wiped when the pool goes.
//
// A pool belongs to one sealing context of a CipherPool (cipher_pool.hpp), which one thread at a
// time leases, rather than to a thread: a thread-local object with a destructor does not survive
// its thread's end on Windows (docs/windows.md), and unwiped nonce bytes should not outlive it.
//
// A forked child inherits its parent's pools: never seal in a child before it runs another
// program, or it repeats the nonces its parent hands out next.
#include <array>
#include <cstdint>
#include <span>

namespace vez {

inline constexpr std::size_t kNonceSize = 12;

class NoncePool {
 public:
  // 340 nonces per seed from the random source.
  static constexpr std::size_t kNonces = 340;

  NoncePool() = default;
  ~NoncePool();
  NoncePool(const NoncePool&) = delete;
  NoncePool& operator=(const NoncePool&) = delete;

  // Writes the pool's next fresh nonce to `out`. Not for two threads at once.
  void draw(std::span<std::uint8_t, kNonceSize> out);

 private:
  void refill();

  std::array<std::uint8_t, kNonces * kNonceSize> bytes_{};
  std::size_t next_ = bytes_.size();  // empty until the first refill
};

// Writes a nonce straight from the operating system's random source to `out` (a system call),
// for a sealer that holds no pool.
void draw_nonce_unpooled(std::span<std::uint8_t, kNonceSize> out);

}  // namespace vez
