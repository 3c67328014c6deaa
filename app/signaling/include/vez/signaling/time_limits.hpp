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

// The disconnect when the system is about to end the program: Windows ends a process about 5 s
// after the console-close, logoff or shutdown event, and the stop, the log's last lines and the
// process's end must come before that.
inline constexpr TimeLimits kSystemEndTimeLimits{std::chrono::seconds(2), std::chrono::seconds(3)};

}  // namespace vez
