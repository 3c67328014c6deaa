#pragma once
// Stand-ins for the adapter and the UDP transport that only keep what the pipeline hands them:
// a harness sees every packet written to the adapter and every datagram sent, and nothing leaves
// the process. Reads and receives are never expected (the harnesses feed their loops directly)
// and fail at once.
#include <cstdint>
#include <span>
#include <vector>

#include "vez/domain/endpoint.hpp"
#include "vez/ports/transport.hpp"
#include "vez/ports/tun_device.hpp"

namespace vez::fuzz {

using Bytes = std::vector<std::uint8_t>;

class RecordingTun final : public TunDevice {
 public:
  TunResult<void> prepare() override { return {}; }
  Task<TunResult<std::size_t>> read_packet(std::span<std::uint8_t>) override {
    co_return std::unexpected(TunError(TunError::ReadError));
  }
  Task<TunResult<void>> write_packet(std::span<const std::uint8_t> packet) override {
    written.emplace_back(packet.begin(), packet.end());
    co_return TunResult<void>{};
  }

  std::vector<Bytes> written;
};

struct SentDatagram {
  Bytes bytes;
  Endpoint destination;
};

class RecordingTransport final : public Transport {
 public:
  Task<NetworkResult<void>> send_to(std::span<const std::uint8_t> data, Endpoint destination) override {
    sent.push_back({Bytes(data.begin(), data.end()), destination});
    co_return NetworkResult<void>{};
  }
  Task<NetworkResult<Received>> receive(std::span<std::uint8_t>) override {
    co_return std::unexpected(NetworkError(NetworkError::ReceiveError, "no datagrams here"));
  }

  std::vector<SentDatagram> sent;
};

}  // namespace vez::fuzz
