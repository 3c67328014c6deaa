#pragma once
// Fresh 96-bit nonces for sealing, one per datagram.
//
// A draw from the operating system's random source is a system call, and here it costs more than
// sealing a whole packet (libsodium also splits large draws into 256-byte reads). So each thread
// keeps a pool of nonce bytes: for every 4 KiB block it draws a new 32-byte seed from the
// operating system and expands it with libsodium's ChaCha20 generator, then wipes the seed. Each
// nonce is handed out once and its bytes are wiped as they are taken.
//
// A forked child inherits its parent's pool: never seal in a child before it runs another program,
// or it repeats the nonces its parent hands out next.
#include <array>
#include <cstdint>
#include <span>

namespace vez {

inline constexpr std::size_t kNonceSize = 12;

// Writes the calling thread's next fresh nonce to `out`.
void draw_nonce(std::span<std::uint8_t, kNonceSize> out);

}  // namespace vez
