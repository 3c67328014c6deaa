#pragma once
// The one UDP socket of a VPN connection.
//
// `bind(port)` binds an IPv4 UDP socket to 0.0.0.0:<port> (0: a port the system chooses) with
// broadcast enabled and receive and send buffers of several MiB (forced past the system's limit
// where the process may), and starts the transport's receive loop on the calling coroutine's
// executor. Where the kernel can, the socket receives runs of datagrams joined (UDP_GRO); every
// reader splits them back, so each datagram is sorted, queued and handed over on its own.
// The loop reads every datagram and sorts it: at least 20 bytes with the STUN magic cookie
// 21 12 A4 42 at bytes 4 to 7 goes to the STUN channel (64 slots; dropped while it is full, so
// VPN traffic keeps flowing), everything else, an empty datagram included, to the data channel
// (2048 slots; while it is full the loop reads nothing more from the socket). A receive error is
// dropped and the loop goes on after 5 ms.
//
// - `send_to` sends one datagram through the socket; senders need no lock of their own.
//   `send_batch` sends several per system call (and lets the kernel cut runs of equal datagrams
//   to one destination where it can), each with the outcome `send_to` would have had.
// - `batch_receiver` gives the ingress loop the socket itself: while it exists the receive loop
//   stays away from the socket, and the receiver hands over first what the loop had queued, then
//   every datagram waiting on the socket (several per system call), sorting STUN answers into the
//   STUN channel on the way. It waits for the socket on the loop's own executor; cancelling its
//   token ends that wait. After `close` it reports "Data receiver channel closed".
// - `batch_receivers` gives several such receivers at once, for loops that receive at the same
//   time: they take turns at the socket (one reads while the others wait for it), and number the
//   batches they hand out in the order they took them.
// - `receive` waits for the next data datagram (under the data channel's asynchronous lock, so
//   concurrent receivers are served one at a time) and copies as much as fits into the buffer.
// - `local_endpoint` is the local IPv4 address of the default route's interface with the socket's
//   bound port.
// - `lock_stun_channel` gives one STUN exchange the STUN channel (see stun_channel.hpp).
// - `close` ends the receive loop and releases the socket (the port is free again at once); later
//   sends fail, and `receive` and the STUN channel report that they are closed once they are
//   empty. Destroying the transport closes it as well.
// All of it may be used from any thread of a multi-threaded io_context.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "vez/domain/endpoint.hpp"
#include "vez/domain/errors.hpp"
#include "vez/ports/transport.hpp"
#include "vez/transport/datagram.hpp"
#include "vez/transport/stun_channel.hpp"

namespace vez {

inline constexpr std::size_t data_channel_capacity = 2048;
inline constexpr std::size_t stun_channel_capacity = 64;
inline constexpr std::size_t receive_buffer_size = 65535;

class UdpTransport final : public Transport {
 public:
  static Task<NetworkResult<std::shared_ptr<UdpTransport>>> bind(std::uint16_t port);

  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;
  ~UdpTransport() override;

  Task<NetworkResult<void>> send_to(std::span<const std::uint8_t> data, Endpoint destination) override;
  Task<NetworkResult<Received>> receive(std::span<std::uint8_t> buffer) override;
  Task<void> send_batch(std::span<OutgoingDatagram> datagrams) override;
  std::unique_ptr<DatagramReceiver> batch_receiver(CancellationToken token) override;
  std::vector<std::unique_ptr<DatagramReceiver>> batch_receivers(CancellationToken token, std::size_t count) override;

  NetworkResult<Endpoint> local_endpoint() const;

  // Fails only when the wait is cancelled (`ReceiveError` with the cancellation's text).
  Task<NetworkResult<StunChannel>> lock_stun_channel();

  // Idempotent.
  void close();

 private:
  explicit UdpTransport(std::shared_ptr<transport_detail::SocketState> state);

  // The socket and the receiving ends of its two channels, `data_receiver` and `stun_receiver`.
  std::shared_ptr<transport_detail::SocketState> state_;
};

// True exactly for IPv4 addresses in 100.64.0.0/10 (carrier-grade NAT); false for every IPv6 one.
bool is_cgnat_address(const boost::asio::ip::address& address);

}  // namespace vez
