#pragma once
// Endpoints in log lines: the address, a colon and the port; an IPv6 address in square brackets.
// Formatted straight into the line (an IPv4 endpoint without any text of its own), since every
// packet's line carries one.
#include <fmt/format.h>

#include <algorithm>

#include "vez/domain/endpoint.hpp"
#include "vez/domain/vpn_ip.hpp"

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
      char out[24];
      char* end = vez::detail::write_dotted_quad(out, address.to_v4().to_bytes());
      *end++ = ':';
      end = vez::detail::write_decimal(end, text.endpoint.port());
      return std::copy(out, end, ctx.out());
    }
    return fmt::format_to(ctx.out(), "[{}]:{}", address.to_string(), text.endpoint.port());
  }
};
