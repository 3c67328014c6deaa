#include "vez/pipeline/ingress_loop.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "vez/async/cancellable_pause.hpp"
#include "vez/async/helper_thread.hpp"
#include "endpoint_text.hpp"
#include "vez/logging/line_safety.hpp"
#include "vez/logging/log.hpp"
#include "vez/logging/log_targets.hpp"

namespace vez {
namespace {

constexpr std::size_t kReceiveBufferSize = 65535;
// Datagrams taken per receive at most (a slot may hold a joined run of several).
constexpr std::size_t kReceiveBatchCapacity = 64;
// Batches of at least this many datagrams are opened on two threads: the opening is the larger
// part of a datagram's cost here, and waking the helper costs about as much as opening a few.
constexpr std::size_t kSharedFrom = 8;

bool came_through_relay(const Endpoint& source, const std::optional<Endpoint>& relay) {
  if (!relay) return source.port() == default_relay_port;
  return source == *relay;
}

// The loop itself. `receiver` refers to `transport` and goes before it.
Task<void> run_ingress(std::shared_ptr<Transport> transport, std::shared_ptr<ReceivePacketUseCase> receive_use_case,
                       RoutingTable routing_table, CancellationToken token, std::unique_ptr<DatagramReceiver> receiver) {
  PacketBatch batch(kReceiveBatchCapacity, kReceiveBufferSize);
  std::vector<NetworkResult<OpenedPayload>> opened;  // per datagram of the batch, opened in place
  HelperThread helper("vez open");
  // One sender's repeated failure (a broadcast punch sealed for another member, junk) is logged
  // once per few seconds, with the count of those held back; another kind of failure from the
  // same sender has a line of its own.
  log::PerSenderLimit failure_lines;
  RouteSnapshot routes(routing_table);  // the relay endpoint per datagram, without a lock

  // The token is checked first in every turn, so a cancelled loop never waits for traffic again;
  // a wait under way is ended by the receiver when the token is cancelled.
  while (!token.is_cancelled()) {
    const auto received = co_await receiver->receive(batch);
    if (!received) {
      log::error(log::kEventLoopTarget, "Transport receive error: {}", received.error());
      co_await detail::pause_unless_cancelled(token, detail::error_backoff);
      continue;
    }
    routes.refresh();
    // Every datagram of the batch is opened first (several at once), then handled whole and in
    // order before the next receive.
    opened.resize(batch.size());
    const auto open = [&](std::size_t i) { opened[i] = receive_use_case->open(batch.mutable_bytes(i)); };
    if (batch.size() >= kSharedFrom) {
      helper.for_each(batch.size(), open);
    } else {
      for (std::size_t i = 0; i < batch.size(); ++i) open(i);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Endpoint& source = batch.source(i);
      const std::size_t length = batch.bytes(i).size();
      const auto sender = opened[i] ? co_await receive_use_case->deliver(*opened[i])
                                    : NetworkResult<PeerId>(std::unexpected(opened[i].error()));
      if (!sender) {
        if (sender.error().kind() == NetworkError::LoopbackPacket) {
          log::debug(log::kEventLoopTarget, "Loopback packet from ourselves ignored (src UDP: {})", detail::endpoint_text(source));
        } else {
          const std::string from = fmt::format("{}", detail::endpoint_text(source));
          const std::string key = fmt::format("{} {}", from, sender.error());
          if (const auto held = failure_lines.admit(key, log::PerSenderLimit::Clock::now())) {
            if (*held == 0) {
              log::error(log::kEventLoopTarget, "Failed to process incoming packet from {}: {}", from, sender.error());
            } else {
              log::error(log::kEventLoopTarget, "Failed to process incoming packet from {}: {} ({} more from there since)",
                         from, sender.error(), *held);
            }
          }
        }
        continue;
      }
      log::info(log::kEventLoopTarget, "Received valid packet of len {} from peer {:?} (src UDP: {})", length, *sender,
                detail::endpoint_text(source));
      if (came_through_relay(source, routes.relay_endpoint())) {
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
