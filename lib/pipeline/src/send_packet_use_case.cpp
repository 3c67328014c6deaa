#include "vez/pipeline/send_packet_use_case.hpp"

#include <vector>

namespace vez {

namespace {
constexpr std::size_t kSealOverhead = 92;
}  // namespace

Task<NetworkResult<void>> SendPacketUseCase::execute(const PeerId& peer, std::span<const std::uint8_t> payload,
                                                     Endpoint destination) const {
  std::vector<std::uint8_t> datagram(payload.size() + kSealOverhead);
  auto sealed = encryptor_->encrypt(peer, payload, datagram);
  if (!sealed) co_return std::unexpected(NetworkError(NetworkError::SendError, sealed.error().display()));
  co_return co_await transport_->send_to(std::span(datagram).first(*sealed), destination);
}

}  // namespace vez
