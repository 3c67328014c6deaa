#pragma once
// Opens one datagram and writes the IP packet inside to the adapter. Held by the ingress loops
// only: any of them opens, and `deliver` runs for one datagram at a time (the loops take turns).
//
// A packet is written only when its IPv4 source address is a VPN address that the routing table
// routes to the very peer whose key opened the datagram: a member can only speak with its own
// addresses, never with another member's. Payloads shorter than an IPv4 header (the one-byte
// keepalive and hole-punching payload) are accepted and not written.
#include <cstdint>
#include <memory>
#include <span>

#include "vez/domain/routing_table.hpp"
#include "vez/ports/encryptor.hpp"
#include "vez/ports/tun_device.hpp"

namespace vez {

// A datagram's payload, opened, and its sender.
struct OpenedPayload {
  std::span<const std::uint8_t> payload;
  PeerId sender;
};

class ReceivePacketUseCase {
 public:
  ReceivePacketUseCase(std::shared_ptr<TunDevice> device, std::shared_ptr<Encryptor> encryptor,
                       RoutingTable routing_table)
      : device_(std::move(device)),
        writer_(device_->packet_writer()),
        encryptor_(std::move(encryptor)),
        routing_table_(std::move(routing_table)),
        routes_(routing_table_) {}

  // The sender's PeerId. LoopbackPacket for this node's own datagram; ReceiveError holding the
  // display text of every other opening failure, of an adapter write failure, or of a packet
  // whose source address is not the sender's.
  Task<NetworkResult<PeerId>> execute(std::span<const std::uint8_t> datagram) const;

  // The two halves of `execute` for a loop that opens a batch: `open` opens the datagram where it
  // lies (any number of threads may open different datagrams at once) and gives its payload, or
  // the failure `execute` would give; `deliver` does the rest for one opened payload, in the
  // loop's order.
  NetworkResult<OpenedPayload> open(std::span<std::uint8_t> datagram) const;
  Task<NetworkResult<PeerId>> deliver(const OpenedPayload& opened) const;

 private:
  std::shared_ptr<TunDevice> device_;
  std::unique_ptr<PacketWriter> writer_;  // refers to `device_`; used by the loop whose turn it is
  std::shared_ptr<Encryptor> encryptor_;
  RoutingTable routing_table_;
  mutable RouteSnapshot routes_;  // the source check's lookups, without a lock; the delivering loop's (by turns)
};

}  // namespace vez
