#pragma once
// What the STUN client's tests share: a bound transport, and results in the text form they are
// compared in.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <type_traits>

#include "vez/async/task.hpp"
#include "vez/transport/udp_transport.hpp"

namespace vez::testing {

inline std::string text_of(const Endpoint& e) { return e.address().to_string() + ":" + std::to_string(e.port()); }

// An endpoint as "address:port", an error as its diagnostic form.
template <typename T>
std::string describe(const NetworkResult<T>& result) {
  if (!result) return fmt::format("{:?}", result.error());
  if constexpr (std::is_same_v<T, bool>) {
    return *result ? "true" : "false";
  } else {
    return text_of(*result);
  }
}

inline Task<std::shared_ptr<UdpTransport>> bind_transport() {
  auto bound = co_await UdpTransport::bind(0);
  EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error().display());
  co_return bound ? *bound : nullptr;
}

}  // namespace vez::testing
