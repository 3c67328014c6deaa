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

 private:
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Encryptor> encryptor_;
};

}  // namespace vez
