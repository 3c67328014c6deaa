#pragma once
// What a transport shares with its receive loop and its STUN channels: the socket and the two
// channels.
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "vez/async/async_mutex.hpp"
#include "vez/async/async_queue.hpp"
#include "vez/base/shared_mutex.hpp"
#include "vez/platform/socket_watch.hpp"
#include "vez/platform/udp_batch.hpp"
#include "vez/transport/datagram.hpp"
#include "vez/transport/udp_transport.hpp"

namespace vez::transport_detail {

// The receiving end of one channel: the queue the socket's datagrams are sorted into, and the
// asynchronous lock its reader holds across its wait (one reader at a time).
struct ChannelReceiver {
  explicit ChannelReceiver(std::size_t capacity) : queue(capacity) {}
  AsyncQueue<Datagram> queue;
  AsyncMutex lock;
};

struct SocketState {
  explicit SocketState(boost::asio::ip::udp::socket s) : socket(std::move(s)) {}

  // Guards the socket object: every operation is started, and the socket closed, under it. Held
  // only while an operation is being started, never across its wait. The batch sends, which call
  // the system directly, hold it shared: several loops send at once.
  SharedMutex socket_mutex;
  boost::asio::ip::udp::socket socket;
  std::atomic<bool> closed{false};
  // What the kernel allows of segmentation offload on this socket's sends.
  platform::SendOffload offload;
  // The batch receivers' watches of the socket's second handles, which `close` shuts down; changed
  // under socket_mutex.
  std::vector<platform::SocketWatch*> watches;

  ChannelReceiver data_receiver{data_channel_capacity};
  // Held by a StunChannel for a whole exchange.
  ChannelReceiver stun_receiver{stun_channel_capacity};

  // Who reads the socket: the receive loop, except while a batch receiver holds the lease; then
  // the loop stays away from the socket until `lease_ended` is signalled. Every read of the
  // socket and its sorting into the channels happens under `read_mutex` (never held across a
  // wait), so the datagrams the loop queued before a lease come out before those the receiver
  // reads itself.
  std::mutex read_mutex;
  std::atomic<int> leases{0};  // changed under read_mutex
  // Data datagrams the receive loop has read but the data channel had no room for: the rest of a
  // message the system joined from several. They come before anything read after them (the loop
  // reads the socket again only once they are all in the channel; a batch receiver takes them
  // right after the channel's). Under read_mutex.
  std::deque<Datagram> held;
  AsyncQueue<int> lease_ended{1};

  template <typename Token>
  auto async_send_to(std::span<const std::uint8_t> bytes, const Endpoint& destination, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer buffer, Endpoint to) {
          std::lock_guard lock(socket_mutex);
          socket.async_send_to(buffer, to, std::move(handler));
        },
        token, boost::asio::buffer(bytes.data(), bytes.size()), destination);
  }

  template <typename Token>
  auto async_wait_readable(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          std::lock_guard lock(socket_mutex);
          socket.async_wait(boost::asio::socket_base::wait_read, std::move(handler));
        },
        token);
  }

  // Gives `watch` a second handle of the socket and registers it, so that `close` shuts it down.
  // Nothing once the socket is closed or the system gives no second handle; the system's error
  // when it refuses to watch it.
  std::optional<std::error_code> start_watch(platform::SocketWatch& watch) {
    std::lock_guard lock(socket_mutex);
    if (closed) return std::nullopt;
    const auto copy = platform::duplicate_socket(socket.native_handle());
    if (!copy) return std::nullopt;
    if (auto refused = watch.watch(*copy)) return refused;
    watches.push_back(&watch);
    return std::error_code{};
  }
  void stop_watch(platform::SocketWatch& watch) {
    std::lock_guard lock(socket_mutex);
    std::erase(watches, &watch);
  }

  void close() {
    {
      std::lock_guard lock(socket_mutex);
      if (closed.exchange(true)) return;
      // Wakes a batch receiver waiting on its own handle of the socket.
      for (platform::SocketWatch* watch : watches) watch->shut_down();
      boost::system::error_code ignored;
      socket.close(ignored);
    }
    data_receiver.queue.close();
    stun_receiver.queue.close();
    lease_ended.close();
  }
};

// True when the datagram goes to the STUN channel.
inline bool is_stun_datagram(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 20 && bytes[4] == 0x21 && bytes[5] == 0x12 && bytes[6] == 0xA4 && bytes[7] == 0x42;
}

}  // namespace vez::transport_detail
