// The second handle is a descriptor held by an Asio UDP socket on the watch's executor, which waits
// for it to be readable in the executor's own reactor (epoll): no thread, no system call of ours
// per wait. `shut_down` is shutdown(SHUT_RDWR) on the descriptor; the kernel then reports the
// socket readable for good, which ends every wait.
#include "vez/platform/socket_watch.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "vez/platform/udp_batch.hpp"

namespace vez::platform {

namespace asio = boost::asio;

struct SocketWatch::Watched {
  explicit Watched(asio::any_io_executor executor) : socket(std::move(executor)) {}
  asio::ip::udp::socket socket;
  int fd = -1;  // the socket's descriptor, read by `shut_down` from any thread
};

SocketWatch::SocketWatch(asio::any_io_executor executor) : watched_(std::make_unique<Watched>(std::move(executor))) {}

SocketWatch::~SocketWatch() {
  boost::system::error_code ignored;
  watched_->socket.close(ignored);
}

std::error_code SocketWatch::watch(NativeSocket copy) {
  boost::system::error_code ec;
  watched_->socket.assign(asio::ip::udp::v4(), copy, ec);
  if (ec) {
    close_socket(copy);
    return ec;
  }
  watched_->fd = copy;
  return {};
}

NativeSocket SocketWatch::native_handle() const { return watched_->fd; }

Task<std::tuple<boost::system::error_code>> SocketWatch::wait() {
  // The socket's own awaitable, no coroutine frame of this function's.
  return watched_->socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
}

void SocketWatch::cancel() {
  boost::system::error_code ignored;
  watched_->socket.cancel(ignored);
}

void SocketWatch::shut_down() {
  if (watched_->fd >= 0) ::shutdown(watched_->fd, SHUT_RDWR);
}

}  // namespace vez::platform
