#pragma once
// Exclusive use of a transport's STUN channel for one STUN exchange.
//
// `UdpTransport::lock_stun_channel()` waits for the transport's STUN lock (an asynchronous lock:
// waiting suspends the coroutine; exchanges are served in the order they asked) and returns a
// `StunChannel` that holds it. The lock is released when the StunChannel is destroyed, so an
// exchange keeps it for as long as it keeps the object: across its name resolution, its request
// and its whole wait for the answer. While it is held, no other exchange on that transport reads
// the STUN channel, so every STUN datagram that arrives reaches the holder, in order of arrival.
//
// - `send_to` sends one datagram from the transport's own socket (the same local port as the VPN
//   traffic). Failure: the system's error code (its `message()` is the system's text).
// - `receive_until(deadline)` waits for the next STUN datagram (one whose bytes 4 to 7 are the
//   STUN magic cookie, at least 20 bytes) until `deadline` on the steady clock. A deadline already
//   passed still takes a datagram that is queued at once. `StunWaitError::TimedOut` when the
//   deadline comes first, `StunWaitError::Closed` when the transport has been closed and no
//   datagram is left. `receive_for(d)` is the same with `now + d`.
//   Datagrams that arrived while nobody held the lock wait in the channel (at most 64; later ones
//   are dropped while it is full), so an exchange reads, and discards, stale answers first.
//
// A StunChannel is move-only; it keeps the transport's socket and channel alive while it exists.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include <boost/system/error_code.hpp>

#include "vez/domain/endpoint.hpp"
#include "vez/async/async_mutex.hpp"
#include "vez/ports/transport.hpp"
#include "vez/transport/datagram.hpp"

namespace vez {

namespace transport_detail {
struct SocketState;
}

enum class StunWaitError { TimedOut, Closed };

class StunChannel {
 public:
  StunChannel(StunChannel&&) noexcept = default;
  StunChannel& operator=(StunChannel&&) noexcept = default;
  StunChannel(const StunChannel&) = delete;
  StunChannel& operator=(const StunChannel&) = delete;
  ~StunChannel() = default;

  Task<std::expected<void, boost::system::error_code>> send_to(std::span<const std::uint8_t> data,
                                                               Endpoint destination);

  Task<std::expected<Datagram, StunWaitError>> receive_until(std::chrono::steady_clock::time_point deadline);
  Task<std::expected<Datagram, StunWaitError>> receive_for(std::chrono::steady_clock::duration timeout);

 private:
  friend class UdpTransport;
  StunChannel(AsyncLockGuard guard, std::shared_ptr<transport_detail::SocketState> state)
      : guard_(std::move(guard)), state_(std::move(state)) {}

  AsyncLockGuard guard_;
  std::shared_ptr<transport_detail::SocketState> state_;
};

}  // namespace vez
