/*
 * Encrypts payloads for a peer and hands the datagrams to the transport. seal() and send_all()
 * split the work so that several datagrams can go out in one batch, while execute() does both for
 * a single one.
 */
#include "vez/pipeline/send_packet_use_case.hpp"

#include <vector>

namespace vez {

// Returns how many bytes of the output buffer the sealed datagram takes up.
NetworkResult<std::size_t> SendPacketUseCase::seal(const PeerId& peer, std::span<const std::uint8_t> payload,
                                                   std::span<std::uint8_t> out) const {
  auto sealed = encryptor_->encrypt(peer, payload, out);
  if (!sealed) return std::unexpected(NetworkError(NetworkError::SendError, sealed.error().display()));
  return *sealed;
}

Task<void> SendPacketUseCase::send_all(std::span<OutgoingDatagram> datagrams) const {
  co_await transport_->send_batch(datagrams);
}

Task<NetworkResult<void>> SendPacketUseCase::execute(const PeerId& peer, std::span<const std::uint8_t> payload,
                                                     Endpoint destination) const {
  // Lives in the coroutine frame until the send has finished; only the sealed length of it is
  // sent.
  std::vector<std::uint8_t> datagram(payload.size() + kDatagramOverhead);
  auto sealed = encryptor_->encrypt(peer, payload, datagram);
  if (!sealed) co_return std::unexpected(NetworkError(NetworkError::SendError, sealed.error().display()));
  co_return co_await transport_->send_to(std::span(datagram).first(*sealed), destination);
}

}  // namespace vez
