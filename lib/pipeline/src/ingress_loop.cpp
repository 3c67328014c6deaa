#include "vez/pipeline/ingress_loop.hpp"

#include <cstdint>
#include <vector>

#include "vez/async/cancellable_pause.hpp"
#include "endpoint_text.hpp"
#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"

namespace vez {
namespace {

constexpr std::size_t kReceiveBufferSize = 65535;
// Datagrams taken per receive at most.
constexpr std::size_t kBatchCapacity = 64;

bool came_through_relay(const Endpoint& source, const std::optional<Endpoint>& relay) {
  if (!relay) return source.port() == default_relay_port;
  return source == *relay;
}

// The loop itself. `receiver` refers to `transport` and goes before it.
Task<void> run_ingress(std::shared_ptr<Transport> transport, std::shared_ptr<ReceivePacketUseCase> receive_use_case,
                       RoutingTable routing_table, CancellationToken token, std::unique_ptr<DatagramReceiver> receiver) {
  PacketBatch batch(kBatchCapacity, kReceiveBufferSize);
  std::vector<std::uint8_t> payload(kReceiveBufferSize);  // every datagram is opened into it

  // The token is checked first in every turn, so a cancelled loop never waits for traffic again;
  // a wait under way is ended by the receiver when the token is cancelled.
  while (!token.is_cancelled()) {
    const auto received = co_await receiver->receive(batch);
    if (!received) {
      log::error(log::kEventLoopTarget, "Transport receive error: {}", received.error());
      co_await detail::pause_unless_cancelled(token, detail::error_backoff);
      continue;
    }
    // Every datagram of the batch is handled, in order, before the next receive.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Endpoint& source = batch.source(i);
      const auto datagram = batch.bytes(i);
      const auto sender = co_await receive_use_case->execute(datagram, payload);
      if (!sender) {
        if (sender.error().kind() == NetworkError::LoopbackPacket) {
          log::debug(log::kEventLoopTarget, "Loopback packet from ourselves ignored (src UDP: {})", detail::endpoint_text(source));
        } else {
          log::error(log::kEventLoopTarget, "Failed to process incoming packet from {}: {}", detail::endpoint_text(source),
                     sender.error());
        }
        continue;
      }
      log::info(log::kEventLoopTarget, "Received valid packet of len {} from peer {:?} (src UDP: {})", datagram.size(), *sender,
                detail::endpoint_text(source));
      if (came_through_relay(source, routing_table.get_relay_endpoint())) {
        routing_table.touch_peer(*sender);
      } else {
        routing_table.update_endpoint(*sender, source);
        routing_table.record_direct_activity(*sender);
      }
    }
  }
  receiver.reset();
  log::info(log::kEventLoopTarget, "Ingress loop shutting down");
}

}  // namespace

Task<void> ingress_loop(std::shared_ptr<Transport> transport, std::shared_ptr<ReceivePacketUseCase> receive_use_case,
                        RoutingTable routing_table, CancellationToken token, std::unique_ptr<DatagramReceiver> receiver) {
  log::info(log::kEventLoopTarget, "Ingress loop started");
  if (!receiver) receiver = open_datagram_receiver(transport, token);
  return run_ingress(std::move(transport), std::move(receive_use_case), std::move(routing_table), std::move(token),
                     std::move(receiver));
}

}  // namespace vez
