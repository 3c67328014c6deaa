#pragma once
// Endpoints in log lines: the address, a colon and the port; an IPv6 address in square brackets.
#include <fmt/format.h>

#include <string>

#include "vez/domain/endpoint.hpp"

namespace vez::detail {

inline std::string endpoint_text(const Endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace vez::detail
