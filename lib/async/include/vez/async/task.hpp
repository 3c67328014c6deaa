#pragma once
// The coroutine type of every asynchronous step: an Asio awaitable on the caller's executor.
#include <boost/asio/awaitable.hpp>

namespace vez {

template <typename T>
using Task = boost::asio::awaitable<T>;

}  // namespace vez
