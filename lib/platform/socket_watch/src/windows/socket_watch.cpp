// The second handle cannot be given to Asio: a socket is tied to one completion port, which the
// first handle's Asio socket holds already (assigning the copy is refused with
// ERROR_INVALID_PARAMETER). The watch asks instead for an event of its own with
// WSAEventSelect(FD_READ) and waits for it with an Asio object handle (a thread-pool wait on the
// system's side, no thread of ours). WSAEventSelect puts the socket in non-blocking mode.
//
// FD_READ is set when a datagram arrives and again after each receive that leaves datagrams
// behind, or when one arrives after a receive; `wait` clears the event and the recorded events
// (WSAEnumNetworkEvents) once it ends, before the reader reads, so a datagram that comes while it
// reads sets the event for the next wait. `shut_down` sets the event itself: Winsock reports no
// event for a UDP socket that is shut down.
#include "vez/platform/socket_watch.hpp"

#include <winsock2.h>
#include <windows.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include <atomic>
#include <utility>

#include "vez/platform/udp_batch.hpp"

namespace vez::platform {

namespace asio = boost::asio;

struct SocketWatch::Watched {
  explicit Watched(asio::any_io_executor executor) : event(std::move(executor)) {}
  SOCKET socket = INVALID_SOCKET;
  WSAEVENT event_handle = WSA_INVALID_EVENT;  // owned by `event`; set by `shut_down` from any thread
  asio::windows::object_handle event;
  std::atomic<bool> shut{false};
};

SocketWatch::SocketWatch(asio::any_io_executor executor) : watched_(std::make_unique<Watched>(std::move(executor))) {}

SocketWatch::~SocketWatch() {
  if (watched_->socket == INVALID_SOCKET) return;
  ::WSAEventSelect(watched_->socket, nullptr, 0);
  boost::system::error_code ignored;
  watched_->event.close(ignored);
  ::closesocket(watched_->socket);
}

std::error_code SocketWatch::watch(NativeSocket copy) {
  const auto socket = static_cast<SOCKET>(copy);
  const WSAEVENT event = ::WSACreateEvent();
  if (event == WSA_INVALID_EVENT) {
    const int error = ::WSAGetLastError();
    ::closesocket(socket);
    return std::error_code(error, std::system_category());
  }
  if (::WSAEventSelect(socket, event, FD_READ) != 0) {
    const int error = ::WSAGetLastError();
    ::WSACloseEvent(event);
    ::closesocket(socket);
    return std::error_code(error, std::system_category());
  }
  boost::system::error_code ec;
  watched_->event.assign(event, ec);
  if (ec) {
    ::WSAEventSelect(socket, nullptr, 0);
    ::WSACloseEvent(event);
    ::closesocket(socket);
    return ec;
  }
  watched_->event_handle = event;
  watched_->socket = socket;
  return {};
}

NativeSocket SocketWatch::native_handle() const { return static_cast<NativeSocket>(watched_->socket); }

Task<std::tuple<boost::system::error_code>> SocketWatch::wait() {
  if (watched_->shut.load(std::memory_order_acquire)) co_return std::tuple{boost::system::error_code{}};
  auto [ec] = co_await watched_->event.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec && !watched_->shut.load(std::memory_order_acquire)) {
    WSANETWORKEVENTS happened{};
    ::WSAEnumNetworkEvents(watched_->socket, watched_->event_handle, &happened);
  }
  co_return std::tuple{ec};
}

void SocketWatch::cancel() {
  boost::system::error_code ignored;
  watched_->event.cancel(ignored);
}

void SocketWatch::shut_down() {
  if (watched_->socket == INVALID_SOCKET) return;
  watched_->shut.store(true, std::memory_order_release);
  ::shutdown(watched_->socket, SD_BOTH);
  ::WSASetEvent(watched_->event_handle);
}

}  // namespace vez::platform
