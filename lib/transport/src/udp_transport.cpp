#include "vez/transport/udp_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <shared_mutex>
#include <cstring>
#include <vector>

#include "socket_state.hpp"
#include "vez/async/spawn.hpp"
#include "vez/platform/default_route.hpp"
#include "vez/async/cancellation_relay.hpp"
#include "vez/platform/socket_watch.hpp"
#include "vez/platform/udp_batch.hpp"

namespace vez {

namespace asio = boost::asio;
using transport_detail::SocketState;

namespace {

constexpr auto receive_error_pause = std::chrono::milliseconds(5);

constexpr std::size_t kLoopBatch = 32;

// The socket's receive and send buffers (the kernel reports twice this). The default of about
// 200 KiB holds less than one burst of segments a peer sends at once, and every datagram it cannot
// take is lost.
constexpr int kSocketBufferBytes = 4 << 20;

std::size_t data_channel_room(const SocketState& state) {
  return data_channel_capacity - std::min(data_channel_capacity, state.data_receiver.queue.size());
}

// Moves the held datagrams into the data channel as far as it has room; true when none is left.
// Under read_mutex.
bool release_held(SocketState& state) {
  while (!state.held.empty() && data_channel_room(state) > 0) {
    (void)state.data_receiver.queue.try_push(std::move(state.held.front()));
    state.held.pop_front();
  }
  return state.held.empty();
}

// Sorts one datagram into its channel. A data datagram that finds the channel full, or others
// held before it, is held until there is room. Under read_mutex.
void sort_datagram(SocketState& state, std::span<const std::uint8_t> bytes, const Endpoint& source) {
  Datagram datagram{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), source};
  if (transport_detail::is_stun_datagram(datagram.bytes)) {
    // Dropped while the STUN channel is full: the datagrams behind it must keep flowing.
    state.stun_receiver.queue.try_push(std::move(datagram));
  } else if (!state.held.empty() || data_channel_room(state) == 0) {
    state.held.push_back(std::move(datagram));
  } else {
    (void)state.data_receiver.queue.try_push(std::move(datagram));
  }
}

// The socket's reader while no batch receiver holds the lease: sorts every datagram into its
// channel until the transport is closed. It reads at most as many messages as the data channel
// has room for; a message the system joined from more datagrams than that leaves the rest held.
// While the channel is full or datagrams are held it reads nothing more (back-pressure) and looks
// again every 5 ms; that happens only while nobody receives. Nothing is dropped on the way.
Task<void> receive_loop(std::shared_ptr<SocketState> state) {
  std::vector<std::uint8_t> buffer(kLoopBatch * receive_buffer_size, 0);
  std::array<platform::DatagramRoom, kLoopBatch> rooms;
  for (std::size_t i = 0; i < kLoopBatch; ++i) {
    rooms[i].room = std::span(buffer).subspan(i * receive_buffer_size, receive_buffer_size);
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!state->closed) {
    if (state->leases.load() > 0) {
      (void)co_await state->lease_ended.pop();  // a stale signal only costs one more turn
      continue;
    }
    bool failed = false;
    bool full = false;
    {
      std::lock_guard lock(state->read_mutex);
      full = !release_held(*state);
    }
    if (!full) {
      auto [ec] = co_await state->async_wait_readable(asio::as_tuple(asio::use_awaitable));
      if (state->closed) break;
      failed = static_cast<bool>(ec);
    }
    if (!failed && !full) {
      std::lock_guard lock(state->read_mutex);
      if (state->leases.load() > 0) continue;
      for (;;) {
        const std::size_t room = data_channel_room(*state);
        if (room == 0 || !state->held.empty()) {
          full = true;
          break;
        }
        std::lock_guard socket_lock(state->socket_mutex);
        if (state->closed) break;
        const auto got = platform::receive_datagrams(state->socket.native_handle(),
                                                     std::span(rooms).first(std::min(room, kLoopBatch)));
        for (std::size_t i = 0; i < got.received; ++i) {
          platform::for_each_datagram(rooms[i], [&](std::size_t offset, std::size_t size) {
            sort_datagram(*state, rooms[i].room.subspan(offset, size), rooms[i].source);
          });
        }
        if (got.error) failed = true;
        if (got.received == 0) break;
      }
    }
    if (failed || full) {
      pause.expires_after(receive_error_pause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

// The ingress loop's receives: the datagrams the receive loop queued before, then straight from
// the socket, several per system call, without a queue or a copy in between. STUN answers are
// sorted out into the STUN channel on the way. It waits for the socket on its own executor,
// through a second handle of the socket that is its alone.
class BatchReceiver final : public DatagramReceiver {
 public:
  // With `numbering`, shared by the receivers of one group, every batch handed out gets the next
  // number (counted under the socket's read lock, where the batch's datagrams were taken).
  BatchReceiver(std::shared_ptr<SocketState> state, CancellationToken token,
                std::shared_ptr<std::uint64_t> numbering = nullptr)
      : state_(std::move(state)), token_(std::move(token)), numbering_(std::move(numbering)) {
    std::lock_guard lock(state_->read_mutex);
    state_->leases.fetch_add(1);
  }
  ~BatchReceiver() override {
    relay_.reset();
    {
      std::lock_guard lock(state_->read_mutex);
      state_->leases.fetch_sub(1);
    }
    state_->lease_ended.try_push(0);
    if (watching_) state_->stop_watch(*watch_);
  }

  Task<NetworkResult<void>> receive(PacketBatch& batch) override {
    batch.clear();
    for (;;) {
      if (token_.is_cancelled()) co_return NetworkResult<void>{};
      if (state_->closed) co_return std::unexpected(NetworkError(NetworkError::ReceiveError, "Data receiver channel closed"));
      if (!watching_) {
        if (auto ready = co_await start_watching(); !ready) co_return std::unexpected(ready.error());
      }
      bool failed = false;
      {
        std::lock_guard lock(state_->read_mutex);
        while (!batch.full()) {
          auto queued = state_->data_receiver.queue.try_pop();
          if (!queued || !*queued) break;
          batch.add_copy((*queued)->bytes, (*queued)->source);
        }
        while (!batch.full() && !state_->held.empty()) {
          batch.add_copy(state_->held.front().bytes, state_->held.front().source);
          state_->held.pop_front();
        }
        if (!batch.full()) failed = read_socket(batch);
        if (numbering_ && !batch.empty()) batch.set_sequence((*numbering_)++);
      }
      if (!batch.empty()) co_return NetworkResult<void>{};
      if (failed) {
        // As the receive loop does: a receive error is dropped and the socket read again shortly.
        pause_->expires_after(receive_error_pause);
        co_await pause_->async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      (void)co_await watch_->wait();
    }
  }

 private:
  Task<NetworkResult<void>> start_watching() {
    auto executor = co_await asio::this_coro::executor;
    watch_.emplace(executor);
    const auto started = state_->start_watch(*watch_);
    if (!started || *started) {
      watch_.reset();
      co_return std::unexpected(NetworkError(NetworkError::ReceiveError,
                                             started ? started->message() : "Data receiver channel closed"));
    }
    watching_ = true;
    pause_.emplace(executor);
    // Once per loop: a cancellation ends the pending wait, on the loop's own executor.
    relay_.emplace(token_, executor, [this] {
      watch_->cancel();
      pause_->cancel();
    });
    co_return NetworkResult<void>{};
  }

  // One receive of every datagram waiting (as many as the batch has room for); the STUN ones go to
  // the STUN channel. True when the socket reported an error.
  bool read_socket(PacketBatch& batch) {
    const std::size_t first_item = batch.size();
    const std::size_t first_slot = batch.first_free_slot();
    const std::size_t count = std::min(batch.capacity() - first_slot, rooms_.size());
    for (std::size_t i = 0; i < count; ++i) rooms_[i].room = batch.slot(first_slot + i);
    const auto got = platform::receive_datagrams(watch_->native_handle(), std::span(rooms_).first(count));
    for (std::size_t i = 0; i < got.received; ++i) {
      platform::for_each_datagram(rooms_[i], [&](std::size_t offset, std::size_t size) {
        batch.add_part(first_slot + i, offset, size, rooms_[i].source);
      });
    }
    batch.drop_from(first_item, [this](std::span<const std::uint8_t> bytes, const Endpoint& source) {
      if (!transport_detail::is_stun_datagram(bytes)) return false;
      state_->stun_receiver.queue.try_push(Datagram{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), source});
      return true;
    });
    return static_cast<bool>(got.error);
  }

  std::shared_ptr<SocketState> state_;
  CancellationToken token_;
  std::shared_ptr<std::uint64_t> numbering_;  // under the state's read_mutex
  std::optional<platform::SocketWatch> watch_;  // a second handle of the socket, on the loop's executor
  bool watching_ = false;  // `watch_` is registered with the socket's state
  std::optional<asio::steady_timer> pause_;
  std::optional<CancellationRelay> relay_;  // goes before `watch_` and `pause_`, which it refers to
  std::array<platform::DatagramRoom, 64> rooms_;
};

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
  // Non-blocking: the batch receives and sends call the system directly and never block a thread.
  socket.non_blocking(true, ec);
  if (!ec) (void)platform::tune_socket(socket.native_handle(), kSocketBufferBytes);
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

Task<void> UdpTransport::send_batch(std::span<OutgoingDatagram> datagrams) {
  auto state = state_;
  constexpr std::size_t kChunk = 64;
  std::array<platform::DatagramToSend, kChunk> chunk;
  std::size_t offset = 0;
  while (offset < datagrams.size()) {
    const std::size_t count = std::min(kChunk, datagrams.size() - offset);
    for (std::size_t i = 0; i < count; ++i) {
      chunk[i] = platform::DatagramToSend{datagrams[offset + i].bytes, datagrams[offset + i].destination, 0};
    }
    std::size_t handled = 0;
    {
      std::shared_lock lock(state->socket_mutex);
      if (!state->closed) {
        handled = platform::send_datagrams(state->socket.native_handle(), std::span(chunk).first(count), state->offload);
      }
    }
    for (std::size_t i = 0; i < handled; ++i) {
      if (chunk[i].error == 0) {
        datagrams[offset + i].outcome = NetworkResult<void>{};
      } else {
        datagrams[offset + i].outcome = std::unexpected(NetworkError(
            NetworkError::SendError, boost::system::error_code(chunk[i].error, boost::system::system_category()).message()));
      }
    }
    offset += handled;
    if (handled < count) {
      // The send buffer is full (or the socket closed): this one waits for room, or fails, as
      // `send_to` does.
      datagrams[offset].outcome = co_await send_to(datagrams[offset].bytes, datagrams[offset].destination);
      ++offset;
    }
  }
}

std::unique_ptr<DatagramReceiver> UdpTransport::batch_receiver(CancellationToken token) {
  return std::make_unique<BatchReceiver>(state_, std::move(token));
}

std::vector<std::unique_ptr<DatagramReceiver>> UdpTransport::batch_receivers(CancellationToken token, std::size_t count) {
  auto numbering = std::make_shared<std::uint64_t>(0);
  std::vector<std::unique_ptr<DatagramReceiver>> receivers;
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    receivers.push_back(std::make_unique<BatchReceiver>(state_, token, numbering));
  }
  return receivers;
}

Task<NetworkResult<Received>> UdpTransport::receive(std::span<std::uint8_t> buffer) {
  auto state = state_;
  auto guard = co_await state->data_receiver.lock.lock();
  if (!guard) co_return std::unexpected(NetworkError(NetworkError::ReceiveError, guard.error().message()));
  auto datagram = co_await state->data_receiver.queue.pop();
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
  auto guard = co_await state->stun_receiver.lock.lock();
  if (!guard) co_return std::unexpected(NetworkError(NetworkError::ReceiveError, guard.error().message()));
  co_return StunChannel(std::move(*guard), std::move(state));
}

bool is_cgnat_address(const boost::asio::ip::address& address) {
  if (!address.is_v4()) return false;
  const auto bytes = address.to_v4().to_bytes();
  return bytes[0] == 100 && bytes[1] >= 64 && bytes[1] <= 127;
}

}  // namespace vez
