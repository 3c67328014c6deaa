#include "vez/transport/stun_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "socket_state.hpp"

namespace vez {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using WaitResult = std::expected<Datagram, StunWaitError>;

// The race of the next datagram against the deadline. Runs on a strand of its own, so that the
// two branches and their cancellation never run on two threads at once.
Task<WaitResult> next_before(std::shared_ptr<transport_detail::SocketState> state,
                             std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto outcome = co_await (state->stun_receiver.queue.pop() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return std::unexpected(StunWaitError::TimedOut);
  auto& popped = std::get<0>(outcome);
  if (!popped) {
    co_return std::unexpected(popped.error() == QueueError::Closed ? StunWaitError::Closed : StunWaitError::TimedOut);
  }
  co_return std::move(*popped);
}

}  // namespace

Task<std::expected<void, boost::system::error_code>> StunChannel::send_to(std::span<const std::uint8_t> data,
                                                                         Endpoint destination) {
  auto state = state_;
  auto [ec, sent] = co_await state->async_send_to(data, destination, asio::as_tuple(asio::use_awaitable));
  (void)sent;
  if (ec) co_return std::unexpected(ec);
  co_return std::expected<void, boost::system::error_code>{};
}

Task<std::expected<Datagram, StunWaitError>> StunChannel::receive_until(std::chrono::steady_clock::time_point deadline) {
  auto state = state_;
  // A datagram that is already queued is taken even when the deadline has passed.
  if (auto ready = state->stun_receiver.queue.try_pop()) {
    if (*ready) co_return std::move(**ready);
    co_return std::unexpected(StunWaitError::Closed);
  }
  if (deadline <= std::chrono::steady_clock::now()) co_return std::unexpected(StunWaitError::TimedOut);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, next_before(state, deadline), asio::use_awaitable);
}

Task<std::expected<Datagram, StunWaitError>> StunChannel::receive_for(std::chrono::steady_clock::duration timeout) {
  return receive_until(std::chrono::steady_clock::now() + timeout);
}

}  // namespace vez
