#pragma once
// Endpoints in log lines: the address, a colon and the port; an IPv6 address in square brackets.
// Formatted straight into the line (an IPv4 endpoint without any text of its own), since every
// packet's line carries one.
#include <fmt/format.h>

#include "vez/domain/endpoint.hpp"

namespace vez::detail {

struct EndpointText {
  const Endpoint& endpoint;
};

inline EndpointText endpoint_text(const Endpoint& endpoint) { return EndpointText{endpoint}; }

}  // namespace vez::detail

template <>
struct fmt::formatter<vez::detail::EndpointText> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const vez::detail::EndpointText& text, fmt::format_context& ctx) const {
    const auto address = text.endpoint.address();
    if (address.is_v4()) {
      const auto b = address.to_v4().to_bytes();
      return fmt::format_to(ctx.out(), "{}.{}.{}.{}:{}", b[0], b[1], b[2], b[3], text.endpoint.port());
    }
    return fmt::format_to(ctx.out(), "[{}]:{}", address.to_string(), text.endpoint.port());
  }
};
