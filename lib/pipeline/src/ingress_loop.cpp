#include "vez/pipeline/ingress_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <vector>

#include "vez/async/abandonable.hpp"
#include "vez/async/cancellable_pause.hpp"
#include "endpoint_text.hpp"
#include "vez/logging/log.hpp"

namespace vez {
namespace {

constexpr std::size_t kReceiveBufferSize = 65535;
constexpr std::string_view kTarget = "application::event_loop";

Task<NetworkResult<Received>> receive_into(std::shared_ptr<Transport> transport,
                                           std::shared_ptr<std::vector<std::uint8_t>> buffer) {
  co_return co_await transport->receive(*buffer);
}

bool came_through_relay(const Endpoint& source, const std::optional<Endpoint>& relay) {
  if (!relay) return source.port() == kDefaultRelayPort;
  return source == *relay;
}

}  // namespace

Task<void> ingress_loop(std::shared_ptr<Transport> transport, std::shared_ptr<ReceivePacketUseCase> receive_use_case,
                        RoutingTable routing_table, CancellationToken token) {
  using namespace boost::asio::experimental::awaitable_operators;
  log::info(kTarget, "Ingress loop started");
  // Shared with the pending receive, which may outlive the loop when it is abandoned.
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(kReceiveBufferSize);

  // The token is checked first in every turn, so a cancelled loop never waits for traffic again.
  while (!token.is_cancelled()) {
    auto outcome = co_await (token.wait() || detail::abandonable(receive_into(transport, buffer)));
    if (outcome.index() == 0 || !std::get<1>(outcome)) break;
    const NetworkResult<Received>& received = *std::get<1>(outcome);
    if (!received) {
      log::error(kTarget, "Transport receive error: {}", received.error());
      co_await detail::pause_unless_cancelled(token, detail::kErrorBackoff);
      continue;
    }

    const Endpoint source = received->source;
    const auto datagram = std::span<const std::uint8_t>(*buffer).first(received->size);
    const auto sender = co_await receive_use_case->execute(datagram);
    if (!sender) {
      if (sender.error().kind() == NetworkError::LoopbackPacket) {
        log::debug(kTarget, "Loopback packet from ourselves ignored (src UDP: {})", detail::endpoint_text(source));
      } else {
        log::error(kTarget, "Failed to process incoming packet from {}: {}", detail::endpoint_text(source),
                   sender.error());
      }
      continue;
    }
    log::info(kTarget, "Received valid packet of len {} from peer {:?} (src UDP: {})", datagram.size(), *sender,
              detail::endpoint_text(source));

    if (came_through_relay(source, routing_table.get_relay_endpoint())) {
      routing_table.touch_peer(*sender);
    } else {
      routing_table.update_endpoint(*sender, source);
      routing_table.record_direct_activity(*sender);
    }
  }
  log::info(kTarget, "Ingress loop shutting down");
}

}  // namespace vez
