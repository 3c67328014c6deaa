#pragma once
// Seals one payload for a peer and sends it to an endpoint. Used by the egress loop for every
// routed packet and, through the pipeline handle, by the tasks that send the one-byte keepalive
// and hole-punching payload. It holds no mutable state: any number of callers may run `execute`
// at the same time, each with its own buffer. It neither retries nor logs; callers do.
#include <cstdint>
#include <memory>
#include <span>

#include "vez/ports/encryptor.hpp"
#include "vez/ports/transport.hpp"

namespace vez {

class SendPacketUseCase {
 public:
  SendPacketUseCase(std::shared_ptr<Transport> transport, std::shared_ptr<Encryptor> encryptor)
      : transport_(std::move(transport)), encryptor_(std::move(encryptor)) {}

  // Seals `payload` for `peer` (a datagram of payload size + 92 bytes) and sends it to
  // `destination`. A sealing failure is SendError holding the CryptoError's display text and
  // sends nothing; a send failure is passed on as send_to reported it.
  Task<NetworkResult<void>> execute(const PeerId& peer, std::span<const std::uint8_t> payload,
                                    Endpoint destination) const;

  // The two halves of `execute` for a loop that sends a batch: `seal` writes the datagram into
  // `out` (at least payload size + 92 bytes) and gives its length, or SendError holding the
  // CryptoError's display text; `send_all` sends sealed datagrams in their order, each with the
  // outcome `execute` would have had.
  NetworkResult<std::size_t> seal(const PeerId& peer, std::span<const std::uint8_t> payload,
                                  std::span<std::uint8_t> out) const;
  Task<void> send_all(std::span<OutgoingDatagram> datagrams) const;

 private:
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Encryptor> encryptor_;
};

}  // namespace vez
