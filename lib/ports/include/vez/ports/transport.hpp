#pragma once
// Datagrams out and in, as the packet pipeline sees them. The UDP transport (lib/transport)
// implements it.
//
// The ingress loop receives through a `DatagramReceiver`, which hands over every datagram that is
// waiting at once (see `open_datagram_receiver`); the egress loop sends a batch of sealed datagrams
// with `send_batch`. `receive` and `send_to` are the one-datagram forms.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>
#include <span>

#include "vez/async/cancellation_token.hpp"
#include "vez/async/task.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/domain/errors.hpp"
#include "vez/ports/packet_batch.hpp"

namespace vez {

// One received datagram's size and where it came from.
struct Received {
  std::size_t size = 0;
  Endpoint source;
};

// One datagram of a batch to send, and what became of it.
struct OutgoingDatagram {
  std::span<const std::uint8_t> bytes;
  Endpoint destination;
  NetworkResult<void> outcome{};
};

// The receives of one loop.
class DatagramReceiver {
 public:
  virtual ~DatagramReceiver() = default;
  // Clears `batch`, waits until at least one VPN datagram has come and moves the waiting ones (at
  // most the batch's capacity, each cut to a slot) into it, oldest first, with their sources. Once
  // the receiver's cancellation token is cancelled it returns at once with an empty batch.
  virtual Task<NetworkResult<void>> receive(PacketBatch& batch) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Task<NetworkResult<void>> send_to(std::span<const std::uint8_t> data, Endpoint destination) = 0;
  // Waits for the next VPN datagram and copies it (truncated to the buffer) into `buffer`.
  virtual Task<NetworkResult<Received>> receive(std::span<std::uint8_t> buffer) = 0;
  // Sends the datagrams in their order and sets each one's outcome as `send_to` would report it.
  // The default sends them one by one with `send_to`.
  virtual Task<void> send_batch(std::span<OutgoingDatagram> datagrams);
  // A receiver of its own, woken by `token`, used on one strand (or one-thread executor) and not
  // outliving the transport; none when the transport has no batch receives of its own.
  virtual std::unique_ptr<DatagramReceiver> batch_receiver(CancellationToken token) {
    (void)token;
    return nullptr;
  }
  // Up to `count` receivers of their own that take turns at the transport's datagrams, for as
  // many loops receiving at once: each batch they hand out carries its place among the batches
  // of all of them (`PacketBatch::sequence`), so that the loops can hand the packets on in the
  // order they came. By default `batch_receiver` alone (or none).
  virtual std::vector<std::unique_ptr<DatagramReceiver>> batch_receivers(CancellationToken token, std::size_t count) {
    (void)count;
    std::vector<std::unique_ptr<DatagramReceiver>> receivers;
    if (auto receiver = batch_receiver(std::move(token))) receivers.push_back(std::move(receiver));
    return receivers;
  }
};

// The transport's own batch receiver, or else one that receives a datagram per turn with
// `receive` and gives that receive up when `token` is cancelled.
std::unique_ptr<DatagramReceiver> open_datagram_receiver(std::shared_ptr<Transport> transport,
                                                         CancellationToken token);

}  // namespace vez
