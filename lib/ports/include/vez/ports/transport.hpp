#pragma once
// Datagrams out and in, as the packet pipeline sees them. The UDP transport (lib/transport)
// implements it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vez/async/task.hpp"
#include "vez/domain/endpoint.hpp"
#include "vez/domain/errors.hpp"

namespace vez {

// One received datagram's size and where it came from.
struct Received {
  std::size_t size = 0;
  Endpoint source;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Task<NetworkResult<void>> send_to(std::span<const std::uint8_t> data, Endpoint destination) = 0;
  // Waits for the next VPN datagram and copies it (truncated to the buffer) into `buffer`.
  virtual Task<NetworkResult<Received>> receive(std::span<std::uint8_t> buffer) = 0;
};

}  // namespace vez
