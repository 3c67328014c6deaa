#pragma once
// The loops' pause after a failed read or receive: it ends early when the token is cancelled.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "vez/async/cancellation_token.hpp"

namespace vez::detail {

inline constexpr std::chrono::milliseconds error_backoff{100};

inline Task<void> pause_unless_cancelled(const CancellationToken& token, std::chrono::milliseconds duration) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  auto sleep = [](boost::asio::steady_timer& t) -> Task<void> {
    boost::system::error_code ec;
    co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  };
  co_await (token.wait() || sleep(timer));
}

}  // namespace vez::detail
