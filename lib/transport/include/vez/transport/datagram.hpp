#pragma once
// One received datagram as the transport queues it: exactly the received bytes and the source.
#include <cstdint>
#include <vector>

#include "vez/domain/endpoint.hpp"

namespace vez {

struct Datagram {
  std::vector<std::uint8_t> bytes;
  Endpoint source;
};

}  // namespace vez
