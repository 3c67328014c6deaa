#pragma once
// Traffic between two namespaces over whatever joins them (a VPN's adapters, a veth pair), for
// end-to-end tests, and a wait for a condition.
//
// - `ping` runs `ping -c count -i 0.2 -w deadline` inside `from`: ping goes on until `count`
//   echo replies have come or the deadline has passed, so it waits for a path that is still being
//   set up. Success when every reply came; else the reason with ping's output.
// - `tcp_transfer` listens on `to_address:port` inside `to`, connects from inside `from`, sends
//   `payload` and closes; success when the receiver read exactly those bytes before the end of
//   the stream. Every step gives up after `patience`.
// - `patterned_bytes` makes a payload in which a lost, doubled or reordered block shows.
// - `wait_until` polls `condition` every `poll` until it holds (true) or `limit` passes (false).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "vez/test_support/network_namespace.hpp"

namespace vez::test_support {

std::expected<void, std::string> ping(const NetworkNamespace& from, const std::string& address, int count,
                                      std::chrono::seconds deadline);

std::expected<void, std::string> tcp_transfer(const NetworkNamespace& from, const NetworkNamespace& to,
                                              const std::string& to_address, std::uint16_t port,
                                              const std::vector<std::uint8_t>& payload,
                                              std::chrono::seconds patience = std::chrono::seconds(30));

std::vector<std::uint8_t> patterned_bytes(std::size_t size);

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll = std::chrono::milliseconds(50));

}  // namespace vez::test_support
