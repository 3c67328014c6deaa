#include "vez/pipeline/egress_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <vector>

#include "vez/async/abandonable.hpp"
#include "vez/async/cancellable_pause.hpp"
#include "endpoint_text.hpp"
#include "vez/logging/log.hpp"
#include "vez/pipeline/local_name_answers.hpp"

namespace vez {
namespace {

constexpr std::size_t kReadBufferSize = 65535;
constexpr std::size_t kMinimumPacket = 20;
constexpr std::string_view kTarget = "application::event_loop";

// Broadcast or multicast: only chooses the level of the unroutable-packet lines.
bool is_broadcast_or_multicast(std::span<const std::uint8_t> packet) {
  return (packet[16] >> 4) == 14 || packet[19] == 255;
}

Task<TunResult<std::size_t>> read_into(std::shared_ptr<TunDevice> device,
                                       std::shared_ptr<std::vector<std::uint8_t>> buffer) {
  co_return co_await device->read_packet(*buffer);
}

Task<void> route_and_send(std::span<const std::uint8_t> packet, const RoutingTable& table,
                          const SendPacketUseCase& send) {
  const VpnIp destination({packet[16], packet[17], packet[18], packet[19]});
  const bool group = is_broadcast_or_multicast(packet);

  const auto endpoint = table.get_endpoint(destination);
  if (!endpoint) {
    if (group) {
      log::debug(kTarget, "No route found for broadcast/multicast packet destined to {}", destination);
    } else {
      log::info(kTarget, "No route found for packet destined to {}", destination);
    }
    co_return;
  }
  const auto peer = table.get_peer_id(destination);
  if (!peer) {
    if (group) {
      log::debug(kTarget, "No peer found for broadcast/multicast packet destined to {}", destination);
    } else {
      log::info(kTarget, "No peer found for packet destined to {}", destination);
    }
    co_return;
  }

  if (table.is_direct_active(*peer)) {
    const auto sent = co_await send.execute(*peer, packet, *endpoint);
    if (sent) {
      log::info(kTarget, "Sent VPN packet of len {} to {} directly via UDP {}", packet.size(), destination,
                detail::endpoint_text(*endpoint));
    } else {
      log::error(kTarget, "Failed to send packet to {}: {}", detail::endpoint_text(*endpoint), sent.error());
    }
  } else if (const auto relay = table.get_relay_endpoint()) {
    const auto sent = co_await send.execute(*peer, packet, *relay);
    if (sent) {
      log::info(kTarget, "Sent VPN packet of len {} to {} via Relay UDP {}", packet.size(), destination,
                detail::endpoint_text(*relay));
    } else {
      log::error(kTarget, "Failed to send packet to relay {}: {}", detail::endpoint_text(*relay), sent.error());
    }
  } else {
    const auto sent = co_await send.execute(*peer, packet, *endpoint);
    if (sent) {
      log::info(kTarget, "Sent VPN packet of len {} to {} directly via UDP {}", packet.size(), destination,
                detail::endpoint_text(*endpoint));
    } else {
      log::error(kTarget, "Failed to send packet directly to {}: {}", detail::endpoint_text(*endpoint),
                 sent.error());
    }
  }
}

}  // namespace

Task<void> egress_loop(std::shared_ptr<TunDevice> device, CancellationToken token, RoutingTable routing_table,
                       std::shared_ptr<SendPacketUseCase> send_use_case) {
  using namespace boost::asio::experimental::awaitable_operators;
  log::info(kTarget, "Egress loop started");
  // Shared with the pending read, which may outlive the loop when it is abandoned.
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(kReadBufferSize);

  // The token is checked first in every turn, so a cancelled loop never waits for traffic again.
  while (!token.is_cancelled()) {
    auto outcome = co_await (token.wait() || detail::abandonable(read_into(device, buffer)));
    if (outcome.index() == 0 || !std::get<1>(outcome)) break;
    const TunResult<std::size_t>& read = *std::get<1>(outcome);
    if (!read) {
      log::error(kTarget, "Tunnel read error: {}", read.error());
      co_await detail::pause_unless_cancelled(token, detail::kErrorBackoff);
      continue;
    }

    const auto packet = std::span<const std::uint8_t>(*buffer).first(*read);
    if (packet.size() < kMinimumPacket || (packet[0] >> 4) != 4) continue;
    if (co_await answer_local_name_query(packet, routing_table, *device)) continue;
    co_await route_and_send(packet, routing_table, *send_use_case);
  }
  log::info(kTarget, "Egress loop shutting down");
}

}  // namespace vez
