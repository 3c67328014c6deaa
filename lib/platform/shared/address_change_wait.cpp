// The wait for the next address change over a subscription, the same on every system: an error
// counts as a change after the back-off, and the asynchronous form runs on the blocking pool.
#include "vez/platform/address_change.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace vez {

void wait_for_address_change_blocking() {
  auto subscription = AddressChangeSubscription::open();
  const std::error_code error = subscription ? subscription->wait() : subscription.error();
  if (error) std::this_thread::sleep_for(kAddressChangeErrorBackoff);
}

boost::asio::awaitable<void> wait_for_address_change(boost::asio::any_io_executor blocking_pool) {
  co_await boost::asio::co_spawn(
      std::move(blocking_pool),
      []() -> boost::asio::awaitable<void> {
        wait_for_address_change_blocking();
        co_return;
      },
      boost::asio::use_awaitable);
}

}  // namespace vez
