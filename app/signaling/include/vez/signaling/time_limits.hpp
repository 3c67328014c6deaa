#pragma once
// How long one exchange with the network server may take. A server that accepts the connection
// and then never answers would otherwise hold its caller (and, at exit, the whole program) until
// the network stack gives up.
#include <chrono>

namespace vez {

struct TimeLimits {
  // Name resolution, TCP connection and TLS handshake (and, for a WebSocket, its opening
  // handshake) together.
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // The whole exchange, from the start of the name resolution to the last byte of the answer.
  std::chrono::milliseconds whole{std::chrono::seconds(30)};
};

// The disconnect that the program sends on its way out: short, so that the exit never waits long.
inline constexpr TimeLimits kExitTimeLimits{std::chrono::seconds(5), std::chrono::seconds(5)};

}  // namespace vez
