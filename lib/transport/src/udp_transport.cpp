#include "vez/transport/udp_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "socket_state.hpp"
#include "vez/async/spawn.hpp"
#include "vez/platform/default_route.hpp"

namespace vez {

namespace asio = boost::asio;
using transport_detail::SocketState;

namespace {

constexpr auto receive_error_pause = std::chrono::milliseconds(5);

// The socket's only reader: sorts every datagram into its channel until the transport is closed.
Task<void> receive_loop(std::shared_ptr<SocketState> state) {
  std::vector<std::uint8_t> buffer(receive_buffer_size, 0);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!state->closed) {
    Endpoint source;
    auto [ec, n] = co_await state->async_receive_from(asio::buffer(buffer), source,
                                                      asio::as_tuple(asio::use_awaitable));
    if (state->closed) break;
    if (ec) {
      pause.expires_after(receive_error_pause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    Datagram datagram{std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)),
                      source};
    if (transport_detail::is_stun_datagram(datagram.bytes)) {
      // Dropped while the STUN channel is full: the datagrams behind it must keep flowing.
      state->stun.try_push(std::move(datagram));
    } else {
      // Back-pressure: nothing more is read from the socket until the data channel has room.
      auto pushed = co_await state->data.push(std::move(datagram));
      if (!pushed) break;  // closed
    }
  }
}

}  // namespace

Task<NetworkResult<std::shared_ptr<UdpTransport>>> UdpTransport::bind(std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(Endpoint(asio::ip::address_v4::any(), port), ec);
  if (ec) co_return std::unexpected(NetworkError(NetworkError::BindError, ec.message()));
  socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return std::unexpected(NetworkError(NetworkError::BindError, ec.message()));
  }
  auto state = std::make_shared<SocketState>(std::move(socket));
  spawn_task(executor, receive_loop(state), "UDP receive loop");
  co_return std::shared_ptr<UdpTransport>(new UdpTransport(std::move(state)));
}

UdpTransport::UdpTransport(std::shared_ptr<SocketState> state) : state_(std::move(state)) {}

UdpTransport::~UdpTransport() { close(); }

void UdpTransport::close() { state_->close(); }

Task<NetworkResult<void>> UdpTransport::send_to(std::span<const std::uint8_t> data, Endpoint destination) {
  auto state = state_;
  auto [ec, sent] = co_await state->async_send_to(data, destination, asio::as_tuple(asio::use_awaitable));
  (void)sent;
  if (ec) co_return std::unexpected(NetworkError(NetworkError::SendError, ec.message()));
  co_return NetworkResult<void>{};
}

Task<NetworkResult<Received>> UdpTransport::receive(std::span<std::uint8_t> buffer) {
  auto state = state_;
  auto guard = co_await data_lock_.lock();
  if (!guard) co_return std::unexpected(NetworkError(NetworkError::ReceiveError, guard.error().message()));
  auto datagram = co_await state->data.pop();
  if (!datagram) {
    if (datagram.error() == QueueError::Closed) {
      co_return std::unexpected(NetworkError(NetworkError::ReceiveError, "Data receiver channel closed"));
    }
    co_return std::unexpected(NetworkError(NetworkError::ReceiveError,
                                           boost::system::error_code(asio::error::operation_aborted).message()));
  }
  const std::size_t n = std::min(datagram->bytes.size(), buffer.size());
  std::copy_n(datagram->bytes.begin(), n, buffer.begin());
  co_return Received{n, datagram->source};
}

NetworkResult<Endpoint> UdpTransport::local_endpoint() const {
  auto address = platform::default_route_local_address();
  if (!address) {
    return std::unexpected(NetworkError(NetworkError::BindError, "Failed to resolve local IP: " + address.error()));
  }
  boost::system::error_code ec;
  Endpoint bound;
  {
    std::lock_guard lock(state_->socket_mutex);
    bound = state_->socket.local_endpoint(ec);
  }
  if (ec) return std::unexpected(NetworkError(NetworkError::BindError, "Failed to get local addr: " + ec.message()));
  return Endpoint(*address, bound.port());
}

Task<NetworkResult<StunChannel>> UdpTransport::lock_stun_channel() {
  auto state = state_;
  auto guard = co_await stun_lock_.lock();
  if (!guard) co_return std::unexpected(NetworkError(NetworkError::ReceiveError, guard.error().message()));
  co_return StunChannel(std::move(*guard), std::move(state));
}

bool is_cgnat_address(const boost::asio::ip::address& address) {
  if (!address.is_v4()) return false;
  const auto bytes = address.to_v4().to_bytes();
  return bytes[0] == 100 && bytes[1] >= 64 && bytes[1] <= 127;
}

}  // namespace vez
