/*
 * Decrypts a received datagram, checks that the source address of the packet inside belongs to the
 * peer that sealed it, and passes the packet to the writer. execute() chains open() and deliver()
 * on a buffer of its own; the payload that open() returns is a view into the buffer it was given,
 * which must therefore live until deliver() has finished.
 */
#include "vez/pipeline/receive_packet_use_case.hpp"

#include <vector>

#include "ip_header.hpp"

namespace vez {

Task<NetworkResult<PeerId>> ReceivePacketUseCase::execute(std::span<const std::uint8_t> datagram) const {
  // Decryption overwrites its input, and the datagram is read-only here.
  std::vector<std::uint8_t> copy(datagram.begin(), datagram.end());
  const auto opened = open(copy);
  if (!opened) co_return std::unexpected(opened.error());
  co_return co_await deliver(*opened);
}

NetworkResult<OpenedPayload> ReceivePacketUseCase::open(std::span<std::uint8_t> datagram) const {
  const auto opened = encryptor_->decrypt_in_place(datagram);
  if (!opened) {
    // Keeps its own kind, so that callers can tell it from a real receive error.
    if (opened.error().kind() == CryptoError::LoopbackPacket) return std::unexpected(NetworkError(NetworkError::LoopbackPacket));
    return std::unexpected(NetworkError(NetworkError::ReceiveError, opened.error().display()));
  }
  return OpenedPayload{datagram.subspan(opened->offset, opened->size), opened->sender};
}

Task<NetworkResult<PeerId>> ReceivePacketUseCase::deliver(const OpenedPayload& opened) const {
  const auto packet = opened.payload;
  // A payload too short for an IPv4 header is not written, yet counts as received from its sender.
  if (packet.size() < kIpv4HeaderSize) co_return opened.sender;

  const bool ipv4 = (packet[0] >> 4) == 4;
  const VpnIp source({packet[12], packet[13], packet[14], packet[15]});
  routes_.refresh();
  const RouteSnapshot::Hop* route = ipv4 ? routes_.find(source) : nullptr;
  // Packets that are not IPv4 have no route and are refused here too.
  if (route == nullptr || route->peer_id != opened.sender)
    co_return std::unexpected(
        NetworkError(NetworkError::ReceiveError, "Packet source address is not a VPN address of its sender"));

  auto written = co_await writer_->write(packet);
  if (!written) co_return std::unexpected(NetworkError(NetworkError::ReceiveError, written.error().display()));
  co_return opened.sender;
}

}  // namespace vez
