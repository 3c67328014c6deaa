#pragma once
// The real ports of a test node: the adapter over our driver library and the UDP transport.
#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>

#include "vez/transport/udp_transport.hpp"
#include "vez/wintun/adapter_manager.hpp"

namespace vez::test_node {

struct NodeParts {
  std::shared_ptr<AdapterManager> device;
  std::shared_ptr<UdpTransport> transport;
};

inline TunResult<std::shared_ptr<AdapterManager>> create_adapter(const std::string& name) {
  return AdapterManager::create_adapter(name, VEZ_WINTUN_DRIVER_PATH);
}

// The adapter with its session started, and the transport bound to `port`.
inline Task<std::expected<NodeParts, std::string>> open_parts(std::string tun, std::uint16_t port) {
  auto adapter = create_adapter(tun);
  if (!adapter) co_return std::unexpected(fmt::format("{}", adapter.error()));
  if (auto started = (*adapter)->start_session(session_queue_count()); !started) co_return std::unexpected(fmt::format("{}", started.error()));
  auto transport = co_await UdpTransport::bind(port);
  if (!transport) co_return std::unexpected(fmt::format("{}", transport.error()));
  co_return NodeParts{std::move(*adapter), std::move(*transport)};
}

}  // namespace vez::test_node
